// Keeping pinned IPv4 sources right when the routing table changes.
//
// The Linux bind answers each peer from the address and interface its last
// datagram arrived on.  After every IPv4 route change made by someone else,
// the listener asks the kernel (one RTM_GETROUTE per peer, with the pinned
// source and the firewall mark) which interface it would now use towards the
// peer; where that differs from the pinned interface, the pinned source is
// cleared, so the next datagram leaves with a kernel-chosen source and the
// peer's next reply pins a fresh one.
//
// The engine owns the listener: it starts one right after opening the bind
// and destroys (or Cancels) it before closing the bind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/mutex.h"
#include "common/status.h"
#include "net/bind.h"
#include "net/endpoint.h"
#include "net/rwcancel.h"

namespace bm::net {

// What the listener needs from the engine.  Implemented by the engine's
// Device; both methods are called from the listener's own threads.
class RoutePeerSource {
 public:
  virtual ~RoutePeerSource() = default;
  // Calls fn once with each peer's current endpoint (skip peers without
  // one), holding the peer table's read lock and each peer's endpoint read
  // lock around its call.  fn does not block and takes no engine lock.
  virtual void ForEachPeerEndpoint(const std::function<void(const EndpointPtr&)>& fn) = 0;
  // The firewall mark currently applied to the bind (0 when none).
  virtual uint32_t CurrentFwmark() = 0;
};

class RouteListener {
 public:
  // Cancels and joins the listener thread and any query pass still running.
  ~RouteListener();
  // Wakes the listener so it ends promptly; further route changes are
  // ignored.  Idempotent; the destructor calls it.
  void Cancel();

 private:
  friend Result<std::unique_ptr<RouteListener>> StartRouteListener(Bind* bind,
                                                                   RoutePeerSource* peers);
  RouteListener() = default;
  struct State;
  void Run();
  // Starts a query pass, or marks the running one for another round.
  void RequestQueryPass();
  static void RunQueryPass(State& s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts the listener for `bind`.  Returns nullptr (and OK) for a bind that
// pins no sources.  `peers` must outlive the returned listener.
Result<std::unique_ptr<RouteListener>> StartRouteListener(Bind* bind, RoutePeerSource* peers);

}  // namespace bm::net
