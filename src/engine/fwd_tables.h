// The device's MAC table and duplicate cache behind one narrow interface.
//
// The engine's other files see only this header, which keeps the tables'
// container headers out of the translation units of the data path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/vertex.h"

namespace bm {

// How the expiry routine runs for a configured L2FIBTimeout.
struct L2FIBExpiryPlan {
  std::chrono::nanoseconds timeout;  // entries older than this go
  std::chrono::nanoseconds period;   // time between two sweeps
  bool substituted;                  // the configured value was unusable
};

// Entries always expire: a timeout that is not a finite number above
// 0.01 s is replaced by L2FIBDefaultTimeoutSec (and `substituted` set); one
// above L2FIBMaxTimeoutSec is lowered to it.  Sweeps run every timeout but
// at least once a minute, so a full table frees room soon after entries
// age out.
inline constexpr double L2FIBDefaultTimeoutSec = 3600;
inline constexpr double L2FIBMaxTimeoutSec = 7 * 86400;
L2FIBExpiryPlan PlanL2FIBExpiry(double configured_seconds);

class FwdTables {
 public:
  // kRefused: not learnt because the table or the node is full.
  enum class Learned { kAdded, kUpdated, kRefreshed, kRefused };

  // `dup_timeout` <= 0 disables duplicate suppression.  Ages are read from
  // `clock`, which must outlive the tables.
  explicit FwdTables(std::chrono::nanoseconds dup_timeout, const Clock& clock = Clock::Real());
  ~FwdTables();

  // NodeID_Broadcast for group and unknown MACs, else the learnt node.
  Vertex Destination(const uint8_t* dst_mac) const;
  std::optional<Vertex> Lookup(const uint8_t* mac) const;
  Learned Learn(const uint8_t* mac, Vertex id);
  // Drops entries not refreshed within `timeout`; calls `on_delete` with
  // the MAC text and node of each.
  size_t Expire(std::chrono::nanoseconds timeout,
                const std::function<void(const std::string&, Vertex)>& on_delete);
  size_t Size() const;
  bool CheckNoDup(Vertex src, uint8_t kind, const uint8_t* body, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "aa:bb:cc:dd:ee:ff" of the 6 bytes at `mac`.
std::string MacText(const uint8_t* mac);

}  // namespace bm
