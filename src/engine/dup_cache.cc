#include "engine/dup_cache.h"

#include "engine/crc32c.h"

namespace bm {

DupCache::DupCache(std::chrono::nanoseconds timeout, TimeSource clock)
    : cache_(timeout, /*extend_on_get=*/false, std::chrono::seconds(1), std::move(clock)) {}

bool DupCache::CheckNoDup(const uint8_t* body, size_t len) {
  return !cache_.GetAndSet(Crc32c(body, len), true);
}

}  // namespace bm
