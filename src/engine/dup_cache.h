// Duplicate suppression for flooded ("spread") packets.
//
// FixedTimeCache<K, V> keeps each item for a fixed lifetime after its last
// insertion.  Keys are also kept in a LinkedMap in order of last insertion,
// so an occasional sweep (at most once per `clear_cooldown`) can drop the
// expired ones and stop at the first live key.  A lifetime of zero or less
// disables the cache: nothing is stored and nothing is ever found.  Expiry
// times saturate instead of overflowing, so a huge lifetime only means
// "never expires".  The cache holds at most `max_items` keys: inserting
// one more first evicts the oldest.
//
// DupCache keys a FixedTimeCache by a keyed hash (BLAKE2b with a random
// per-cache key, 64-bit output) of the overlay source, the packet kind and
// the body (the overlay plaintext after the 4-byte overlay header, padding
// included).  Without the key nobody can build a packet that collides with
// another node's, and the same body from two sources or of two kinds counts
// as two packets.
//
// Thread safety: all methods may be called concurrently.  One mutex guards
// the items and the key order together, so GetAndSet is a single atomic
// check-and-insert: of two threads racing with the same key, exactly one sees
// it as new.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/vertex.h"
#include "engine/linked_map.h"

namespace bm {

template <typename K, typename V>
class FixedTimeCache {
 public:
  // `expiration`: lifetime of an item (<= 0 disables the cache).
  // `extend_on_get`: whether a successful Get restarts the item's lifetime
  //   when the caller passes extend = true through GetAndSet.
  // `clear_cooldown`: least time between two sweeps (0: sweep on every Set).
  // `max_items`: most keys held; the oldest is evicted to make room.
  FixedTimeCache(std::chrono::nanoseconds expiration, bool extend_on_get,
                 std::chrono::nanoseconds clear_cooldown, const Clock& clock = Clock::Real(),
                 size_t max_items = kDefaultMaxItems)
      : expiration_(expiration),
        extend_on_get_(extend_on_get),
        clear_cooldown_(clear_cooldown),
        clock_(clock),
        max_items_(max_items > 0 ? max_items : 1) {}

  static constexpr size_t kDefaultMaxItems = 65536;

  FixedTimeCache(const FixedTimeCache&) = delete;
  FixedTimeCache& operator=(const FixedTimeCache&) = delete;

  bool enabled() const { return expiration_.count() > 0; }
  bool extend_on_get() const { return extend_on_get_; }

  // Stores `value` under `key` with a fresh lifetime.  Sweeps first when the
  // cooldown has passed.
  void Set(const K& key, V value) EXCLUDES(mu_) {
    if (!enabled()) return;
    MutexLock l(&mu_);
    const MonoTime now = clock_.Now();
    ClearExpiredLocked(now);
    SetLocked(key, std::move(value), now);
  }

  // The value under `key` if present and not expired.  With `extend` the
  // item's lifetime restarts.  An expired item is dropped.
  std::optional<V> Get(const K& key, bool extend) EXCLUDES(mu_) {
    if (!enabled()) return std::nullopt;
    MutexLock l(&mu_);
    return GetLocked(key, extend, clock_.Now());
  }

  // Get(key, extend_on_get) followed by Set(key, value), as one step.
  // Returns whether the key was found (alive) before.
  bool GetAndSet(const K& key, V value) EXCLUDES(mu_) {
    if (!enabled()) return false;
    MutexLock l(&mu_);
    const MonoTime now = clock_.Now();
    const bool found = GetLocked(key, extend_on_get_, now).has_value();
    ClearExpiredLocked(now);
    SetLocked(key, std::move(value), now);
    return found;
  }

  // Drops expired items from the front of the key order, unless the last
  // sweep was less than the cooldown ago.
  void ClearExpired() EXCLUDES(mu_) {
    if (!enabled()) return;
    MutexLock l(&mu_);
    ClearExpiredLocked(clock_.Now());
  }

  // Number of keys held, including expired ones not yet swept.
  size_t Len() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return timeouts_.Len();
  }

 private:
  struct Item {
    V Object;
    MonoTime Expiration;
  };

  // now + lifetime, saturating at the largest time point.
  MonoTime ExpiryFrom(MonoTime now) const {
    const auto room = MonoTime::max() - now;
    if (expiration_ >= room) return MonoTime::max();
    return now + std::chrono::duration_cast<MonoTime::duration>(expiration_);
  }

  void SetLocked(const K& key, V value, MonoTime now) REQUIRES(mu_) {
    if (timeouts_.Get(key) == nullptr) {  // every item's key is in the order
      while (timeouts_.Len() >= max_items_) {
        const K oldest = timeouts_.Oldest()->Key;
        items_.erase(oldest);
        timeouts_.Delete(oldest);
      }
    }
    items_.insert_or_assign(key, Item{std::move(value), ExpiryFrom(now)});
    if (timeouts_.Set(key, true).second) (void)timeouts_.MoveToBack(key);
  }

  std::optional<V> GetLocked(const K& key, bool extend, MonoTime now) REQUIRES(mu_) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    if (!(it->second.Expiration > now)) {
      items_.erase(it);  // its key leaves the order at the next sweep
      return std::nullopt;
    }
    if (extend) {
      it->second.Expiration = ExpiryFrom(now);
      (void)timeouts_.MoveToBack(key);
    }
    return it->second.Object;
  }

  void ClearExpiredLocked(MonoTime now) REQUIRES(mu_) {
    if (clear_cooldown_.count() != 0 && now < next_clear_) return;
    next_clear_ = now + clear_cooldown_;
    while (const auto* oldest = timeouts_.Oldest()) {
      const K key = oldest->Key;
      if (GetLocked(key, false, now).has_value()) break;
      timeouts_.Delete(key);
    }
  }

  const std::chrono::nanoseconds expiration_;
  const bool extend_on_get_;
  const std::chrono::nanoseconds clear_cooldown_;
  const Clock& clock_;
  const size_t max_items_;

  mutable Mutex mu_;
  std::unordered_map<K, Item> items_ GUARDED_BY(mu_);
  LinkedMap<K, bool> timeouts_ GUARDED_BY(mu_);  // oldest expiry first
  MonoTime next_clear_ GUARDED_BY(mu_){};
};

inline constexpr size_t DupCacheMaxItems = 65536;

// The device's duplicate cache for spread packets.
class DupCache {
 public:
  // `timeout`: how long a packet counts as seen after its last arrival
  // (DupCheckTimeout; <= 0 accepts everything).  Sweeps at most once a
  // second; holds at most `max_items` packets.
  explicit DupCache(std::chrono::nanoseconds timeout, const Clock& clock = Clock::Real(),
                    size_t max_items = DupCacheMaxItems);

  // True when the packet (source `src`, kind `kind`, `body`) was not seen
  // within the timeout.  Either way its lifetime restarts now.
  bool CheckNoDup(Vertex src, uint8_t kind, const uint8_t* body, size_t len);

  size_t Len() const { return cache_.Len(); }

 private:
  uint8_t key_[16];
  FixedTimeCache<uint64_t, bool> cache_;
};

}  // namespace bm
