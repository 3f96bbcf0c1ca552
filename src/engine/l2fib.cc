#include "engine/l2fib.h"

#include <cstdio>
#include <mutex>

namespace bm {

std::string MacKeyToString(MacKey key) {
  char buf[18];
  std::snprintf(
      buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((key >> 40) & 0xFF),
      static_cast<unsigned>((key >> 32) & 0xFF), static_cast<unsigned>((key >> 24) & 0xFF),
      static_cast<unsigned>((key >> 16) & 0xFF), static_cast<unsigned>((key >> 8) & 0xFF),
      static_cast<unsigned>(key & 0xFF));
  return buf;
}

L2FIB::L2FIB(TimeSource clock) : clock_(std::move(clock)) {}

L2FIB::Shard& L2FIB::ShardFor(MacKey mac) const {
  // Vendor prefixes repeat, so mix all bits before picking a shard.
  const uint64_t h = mac * 0x9E3779B97F4A7C15ull;
  return shards_[h >> 60];
}

int64_t L2FIB::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

std::optional<Vertex> L2FIB::Lookup(MacKey mac) const {
  Shard& s = ShardFor(mac);
  ReaderLock l(&s.mu);
  auto it = s.map.find(mac);
  if (it == s.map.end()) return std::nullopt;
  return it->second.id.load(std::memory_order_relaxed);
}

Vertex L2FIB::Destination(const uint8_t* dst_mac) const {
  if (IsGroupMac(dst_mac)) return NodeID_Broadcast;
  return Lookup(MacKeyFromBytes(dst_mac)).value_or(NodeID_Broadcast);
}

L2FIB::LearnResult L2FIB::Learn(MacKey mac, Vertex id) {
  const int64_t now = NowNs();
  Shard& s = ShardFor(mac);
  auto refresh = [&](Entry& e) {
    e.seen_ns.store(now, std::memory_order_relaxed);
    const Vertex old = e.id.exchange(id, std::memory_order_relaxed);
    return old == id ? LearnResult::kRefreshed : LearnResult::kUpdated;
  };
  {
    ReaderLock l(&s.mu);
    auto it = s.map.find(mac);
    if (it != s.map.end()) return refresh(it->second);
  }
  WriterLock l(&s.mu);
  auto [it, inserted] = s.map.try_emplace(mac, id, now);
  if (!inserted) return refresh(it->second);  // another learner got there first
  return LearnResult::kAdded;
}

size_t L2FIB::Expire(std::chrono::nanoseconds timeout,
                     const std::function<void(MacKey, Vertex)>& on_delete) {
  const int64_t now = NowNs();
  const int64_t limit = timeout.count();
  std::vector<std::pair<MacKey, Vertex>> removed;
  auto expired = [&](const Entry& e) {
    // "seen + timeout is before now", written without overflow.
    const int64_t seen = e.seen_ns.load(std::memory_order_relaxed);
    return now > seen && now - seen > limit;
  };
  for (Shard& s : shards_) {
    // Look first under the reader lock so that a sweep which finds nothing
    // never blocks the forwarding path.
    bool any = false;
    {
      ReaderLock l(&s.mu);
      for (const auto& [mac, e] : s.map) {
        if (expired(e)) {
          any = true;
          break;
        }
      }
    }
    if (!any) continue;
    WriterLock l(&s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (expired(it->second)) {
        removed.emplace_back(it->first, it->second.id.load(std::memory_order_relaxed));
        it = s.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (on_delete) {
    for (const auto& [mac, id] : removed) on_delete(mac, id);
  }
  return removed.size();
}

bool L2FIB::Remove(MacKey mac) {
  Shard& s = ShardFor(mac);
  WriterLock l(&s.mu);
  return s.map.erase(mac) != 0;
}

size_t L2FIB::Size() const {
  size_t n = 0;
  for (Shard& s : shards_) {
    ReaderLock l(&s.mu);
    n += s.map.size();
  }
  return n;
}

std::vector<std::pair<MacKey, IdAndTime>> L2FIB::Snapshot() const {
  std::vector<std::pair<MacKey, IdAndTime>> out;
  for (Shard& s : shards_) {
    ReaderLock l(&s.mu);
    for (const auto& [mac, e] : s.map) {
      const MonoTime t{std::chrono::duration_cast<MonoTime::duration>(
          std::chrono::nanoseconds(e.seen_ns.load(std::memory_order_relaxed)))};
      out.push_back({mac, IdAndTime{e.id.load(std::memory_order_relaxed), t}});
    }
  }
  return out;
}

}  // namespace bm
