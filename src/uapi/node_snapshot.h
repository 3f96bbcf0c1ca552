// Snapshots of a running engine for monitoring, and the process-wide list
// of the engines the debug listener reports.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "engine/device.h"
#include "uapi/metrics.h"

namespace bm {

// The node's figures now: the control socket's per-peer state with the
// engine's own peer IDs, latency from the routing graph where measured,
// this node's row of the next-hop table, the MAC table's size and the
// receive path's drop counters by cause.  Takes
// the device's read locks one after another (no lock of the caller's).
NodeMetrics SnapshotDevice(Device* dev, const std::string& node_name);

// The running nodes of this process.  A mode registers each engine it
// runs for as long as it runs; the debug listener collects them.
//
// Locking: `mu_` is held while collecting, so a registration ends only
// when no snapshot of it is in progress; it is taken before any device
// lock and never while holding one.
class StatusSources {
 public:
  using Snapshot = std::function<NodeMetrics()>;

  static StatusSources& Global();

  class Registration {
   public:
    Registration() = default;
    Registration(StatusSources* owner, std::list<Snapshot>::iterator it) : owner_(owner), it_(it) {}
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    // Unregisters now (waits for a snapshot in progress).
    void Reset();

   private:
    StatusSources* owner_ = nullptr;
    std::list<Snapshot>::iterator it_;
  };

  // `snap` is called from the debug listener's threads until the returned
  // registration is destroyed.
  [[nodiscard]] Registration Add(Snapshot snap);
  // Every registered node's snapshot, in registration order.
  std::vector<NodeMetrics> Collect();

 private:
  Mutex mu_;
  std::list<Snapshot> sources_ GUARDED_BY(mu_);
};

}  // namespace bm
