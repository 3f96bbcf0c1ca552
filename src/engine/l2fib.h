// L2FIB: which node each learnt MAC address lives behind.
//
// The receive path learns source MACs of delivered frames (Learn), the
// interface reader looks up destination MACs of every outgoing frame
// (Destination / Lookup), and the expiry routine drops entries that were
// not refreshed within the timeout (Expire).
//
// MACs are keyed as a uint64 holding the 6 bytes big-endian, so that
// 01:02:03:04:05:06 is 0x010203040506.
//
// The table is bounded: at most `max_entries` MACs in all and at most
// `max_per_node` behind any one node, so a flood of random source MACs on
// one bridged segment can neither exhaust memory nor push out the MACs
// learnt behind the other nodes.  When a limit is reached a new MAC is not
// learnt (Learn says kRefused): frames to it keep being flooded as to any
// unknown MAC until entries expire.  A known MAC that moves to a node at its
// limit is forgotten rather than left pointing at its old node.
//
// Thread safety: all methods may be called concurrently.  The table is split
// into shards, each behind a reader-writer lock.  Lookups and refreshes of
// known entries take only the reader lock (an entry's node and time are
// atomics); only a new MAC or a removal takes the writer lock.  Lookup and
// Learn of a known MAC do not allocate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/vertex.h"

namespace bm {

using MacKey = uint64_t;

// The first 6 bytes at `mac` as a key.
inline MacKey MacKeyFromBytes(const uint8_t* mac) {
  return (MacKey{mac[0]} << 40) | (MacKey{mac[1]} << 32) | (MacKey{mac[2]} << 24) |
         (MacKey{mac[3]} << 16) | (MacKey{mac[4]} << 8) | MacKey{mac[5]};
}

// Group (multicast/broadcast) addresses have the low bit of the first byte set.
inline bool IsGroupMac(const uint8_t* mac) { return (mac[0] & 1) != 0; }
inline bool IsGroupMac(MacKey key) { return ((key >> 40) & 1) != 0; }

// "aa:bb:cc:dd:ee:ff", lower-case.
std::string MacKeyToString(MacKey key);

// Default bounds of the table.
inline constexpr size_t L2FIBMaxEntries = 65536;
inline constexpr size_t L2FIBMaxEntriesPerNode = 8192;

struct IdAndTime {
  Vertex ID;
  MonoTime Time;  // when the MAC was last seen
};

class L2FIB {
 public:
  enum class LearnResult {
    kAdded,      // the MAC was new
    kUpdated,    // the MAC moved to another node
    kRefreshed,  // same node as before; only the time changed
    kRefused,    // not learnt: the table or the node is full (a moving
                 // MAC is forgotten)
  };

  explicit L2FIB(const Clock& clock = Clock::Real(), size_t max_entries = L2FIBMaxEntries,
                 size_t max_per_node = L2FIBMaxEntriesPerNode);
  L2FIB(const L2FIB&) = delete;
  L2FIB& operator=(const L2FIB&) = delete;

  // The node behind `mac`, if learnt.
  std::optional<Vertex> Lookup(MacKey mac) const;

  // Destination node of a frame whose destination MAC is at `dst_mac`
  // (6 bytes): NodeID_Broadcast for group addresses and unknown MACs, the
  // learnt node otherwise (even if that node is no longer reachable).
  Vertex Destination(const uint8_t* dst_mac) const;

  // Records that `mac` was seen behind `id` now.  Group addresses are the
  // caller's to filter out (they are never learnt by the receive path).
  LearnResult Learn(MacKey mac, Vertex id);

  // Removes every entry last seen more than `timeout` ago, calling
  // `on_delete(mac, id)` for each after it is removed (outside the locks).
  // Returns the number removed.
  size_t Expire(std::chrono::nanoseconds timeout,
                const std::function<void(MacKey, Vertex)>& on_delete = nullptr);

  // Removes one entry; returns whether it was there.
  bool Remove(MacKey mac);

  size_t Size() const;
  // MACs behind `id`.
  size_t CountFor(Vertex id) const;
  // How many times a MAC was not learnt because of a limit.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

  // Every entry, in no particular order (for status output and tests).
  std::vector<std::pair<MacKey, IdAndTime>> Snapshot() const;

 private:
  struct Entry {
    std::atomic<Vertex> id;
    std::atomic<int64_t> seen_ns;  // MonoTime since epoch, in nanoseconds
    Entry(Vertex v, int64_t t) : id(v), seen_ns(t) {}
  };
  struct Shard {
    mutable RWMutex mu;
    std::unordered_map<MacKey, Entry> map GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;

  Shard& ShardFor(MacKey mac) const;
  int64_t NowNs() const;
  // Takes one place for a MAC behind `id` (and one in all when `total`);
  // false, taking nothing, when a limit is reached.
  bool Reserve(Vertex id, bool total);
  void Release(Vertex id, bool total);

  const Clock& clock_;
  const size_t max_entries_;
  const size_t max_per_node_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> size_{0};
  // Entries per node, indexed by node ID.
  std::unique_ptr<std::atomic<uint32_t>[]> per_node_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace bm
