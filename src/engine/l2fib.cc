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

L2FIB::L2FIB(const Clock& clock, size_t max_entries, size_t max_per_node)
    : clock_(clock),
      max_entries_(max_entries),
      max_per_node_(max_per_node),
      per_node_(new std::atomic<uint32_t>[size_t{1} << 16]()) {}

bool L2FIB::Reserve(Vertex id, bool total) {
  if (total && size_.fetch_add(1, std::memory_order_relaxed) >= max_entries_) {
    size_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (per_node_[id].fetch_add(1, std::memory_order_relaxed) >= max_per_node_) {
    per_node_[id].fetch_sub(1, std::memory_order_relaxed);
    if (total) size_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void L2FIB::Release(Vertex id, bool total) {
  per_node_[id].fetch_sub(1, std::memory_order_relaxed);
  if (total) size_.fetch_sub(1, std::memory_order_relaxed);
}

L2FIB::Shard& L2FIB::ShardFor(MacKey mac) const {
  // Vendor prefixes repeat, so mix all bits before picking a shard.
  const uint64_t h = mac * 0x9E3779B97F4A7C15ull;
  return shards_[h >> 60];
}

int64_t L2FIB::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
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
  {
    // The common case, a known MAC behind the same node, only refreshes.
    ReaderLock l(&s.mu);
    auto it = s.map.find(mac);
    if (it != s.map.end() && it->second.id.load(std::memory_order_relaxed) == id) {
      it->second.seen_ns.store(now, std::memory_order_relaxed);
      return LearnResult::kRefreshed;
    }
  }
  // New or moving MACs change the counts, under the writer lock.
  WriterLock l(&s.mu);
  auto it = s.map.find(mac);
  if (it == s.map.end()) {
    if (!Reserve(id, /*total=*/true)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return LearnResult::kRefused;
    }
    s.map.try_emplace(mac, id, now);
    return LearnResult::kAdded;
  }
  Entry& e = it->second;
  const Vertex old = e.id.load(std::memory_order_relaxed);
  if (old == id) {
    e.seen_ns.store(now, std::memory_order_relaxed);
    return LearnResult::kRefreshed;
  }
  if (!Reserve(id, /*total=*/false)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    Release(old, /*total=*/true);
    s.map.erase(it);
    return LearnResult::kRefused;
  }
  Release(old, /*total=*/false);
  e.id.store(id, std::memory_order_relaxed);
  e.seen_ns.store(now, std::memory_order_relaxed);
  return LearnResult::kUpdated;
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
        const Vertex id = it->second.id.load(std::memory_order_relaxed);
        removed.emplace_back(it->first, id);
        Release(id, /*total=*/true);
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
  auto it = s.map.find(mac);
  if (it == s.map.end()) return false;
  Release(it->second.id.load(std::memory_order_relaxed), /*total=*/true);
  s.map.erase(it);
  return true;
}

size_t L2FIB::Size() const { return size_.load(std::memory_order_relaxed); }

size_t L2FIB::CountFor(Vertex id) const { return per_node_[id].load(std::memory_order_relaxed); }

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
