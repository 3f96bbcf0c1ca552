// The device's MAC table and duplicate cache behind one narrow interface.
//
// The engine's other files see only this header, which keeps the tables'
// clock and container headers out of the translation units that include
// the secure channel's headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/vertex.h"

namespace bm {

class FwdTables {
 public:
  enum class Learned { kAdded, kUpdated, kRefreshed };

  // `dup_timeout` <= 0 disables duplicate suppression.
  explicit FwdTables(std::chrono::nanoseconds dup_timeout);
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
  bool CheckNoDup(const uint8_t* body, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "aa:bb:cc:dd:ee:ff" of the 6 bytes at `mac`.
std::string MacText(const uint8_t* mac);

}  // namespace bm
