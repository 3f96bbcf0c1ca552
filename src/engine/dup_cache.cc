/*
 * Hashes source, kind and body into one 64-bit key, then lets the cache test and record it in a
 * single step.
 */
#include "engine/dup_cache.h"

#include <sodium.h>

#include "common/random.h"

namespace bm {

DupCache::DupCache(std::chrono::nanoseconds timeout, const Clock& clock, size_t max_items)
    : cache_(timeout, /*extend_on_get=*/false, std::chrono::seconds(1), clock, max_items) {
  RandomFill(key_, sizeof(key_));
}

bool DupCache::CheckNoDup(Vertex src, uint8_t kind, const uint8_t* body, size_t len) {
  // Only saves the hashing: a disabled cache finds nothing, so the result would be true anyway.
  if (!cache_.enabled()) return true;
  // Fixed width keeps header and body bytes apart: source 0x0102, kind 10 gives 01 02 0A.
  const uint8_t head[3] = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src), kind};
  crypto_generichash_state st;
  uint64_t h = 0;
  crypto_generichash_init(&st, key_, sizeof(key_), sizeof(h));
  crypto_generichash_update(&st, head, sizeof(head));
  crypto_generichash_update(&st, body, len);
  crypto_generichash_final(&st, reinterpret_cast<uint8_t*>(&h), sizeof(h));
  // Found means duplicate, hence the negation; the stored true is never looked at.
  return !cache_.GetAndSet(h, true);
}

}  // namespace bm
