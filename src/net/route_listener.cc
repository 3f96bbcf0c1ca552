#include "net/route_listener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "net/linux_endpoint.h"

namespace bm::net {

namespace {
// Sequence numbers 1..kMaxQuery are our own route queries; anything else
// on the socket is a route change made by someone else.
constexpr uint32_t kMaxQuery = 65536;
constexpr size_t kQuerySize = 52;
constexpr size_t kRouteHeader = 28;  // netlink header + rtmsg
}  // namespace

struct RouteListener::State {
  int sock = -1;
  std::unique_ptr<RWCancel> cancel;
  RoutePeerSource* peers = nullptr;

  // Query number -> endpoint asked about; replaced whole for every pass.
  Mutex mu;
  std::map<uint32_t, EndpointPtr> req_peer GUARDED_BY(mu);

  std::atomic<bool> cancelled{false};
  // At most one query pass runs at a time, on its own thread.  Route
  // changes that arrive meanwhile only mark the pass for one more round, so
  // a burst of changes (a routing daemon converging) costs a few passes,
  // not a thread per notification.  The destructor waits for the pass.
  std::mutex pass_mu;
  std::condition_variable pass_cv;
  bool pass_running = false;  // guarded by pass_mu
  bool pass_again = false;    // guarded by pass_mu
};

Result<std::unique_ptr<RouteListener>> StartRouteListener(Bind* bind, RoutePeerSource* peers) {
  if (bind == nullptr || !bind->PinsSource()) return std::unique_ptr<RouteListener>();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Status::Os(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    int e = errno;
    close(fd);
    return Status::Os(e);
  }
  auto rw = RWCancel::New(fd);
  if (!rw.ok()) {
    close(fd);
    return rw.status();
  }
  std::unique_ptr<RouteListener> l(new RouteListener());
  l->state_ = std::make_shared<RouteListener::State>();
  l->state_->sock = fd;
  l->state_->cancel = std::move(*rw);
  l->state_->peers = peers;
  l->thread_ = std::thread([raw = l.get()] { raw->Run(); });
  return l;
}

void RouteListener::Cancel() {
  if (!state_ || state_->cancelled.exchange(true)) return;
  state_->cancel->Cancel().IgnoreError();
}

RouteListener::~RouteListener() {
  Cancel();
  if (thread_.joinable()) thread_.join();
  if (!state_) return;
  {
    std::unique_lock<std::mutex> l(state_->pass_mu);
    state_->pass_cv.wait(l, [&] { return !state_->pass_running; });
  }
  state_->cancel.reset();
  close(state_->sock);
}

void RouteListener::Run() {
  State& s = *state_;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = recv(s.sock, buf.data(), buf.size(), 0);
    if (n < 0) {
      const int e = errno;
      if (RetryAfterError(e) && s.cancel->ReadyRead() && !s.cancelled) continue;
      if (e == ENOBUFS && !s.cancelled) {
        // The socket's buffer overflowed in a burst of route changes: some
        // notifications were lost, so check every peer as after a change,
        // and keep listening.
        RequestQueryPass();
        continue;
      }
      return;
    }
    if (s.cancelled) return;
    size_t off = 0;
    const size_t total = static_cast<size_t>(n);
    while (total - off >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + off, sizeof(h));
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > total - off) break;
      const uint8_t* msg = buf.data() + off;
      off += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_type != RTM_NEWROUTE && h.nlmsg_type != RTM_DELROUTE) continue;
      if (h.nlmsg_seq == 0 || h.nlmsg_seq > kMaxQuery) {
        RequestQueryPass();
        continue;
      }
      if (h.nlmsg_len <= kRouteHeader) continue;
      size_t a = kRouteHeader;
      while (h.nlmsg_len - a >= 4) {
        uint16_t alen, atype;
        std::memcpy(&alen, msg + a, 2);
        std::memcpy(&atype, msg + a + 2, 2);
        if (alen < 4 || alen > h.nlmsg_len - a) break;
        if (atype == RTA_OIF && alen == 8) {
          uint32_t oif;
          std::memcpy(&oif, msg + a + 4, 4);
          EndpointPtr ep;
          {
            MutexLock l(&s.mu);
            auto it = s.req_peer.find(h.nlmsg_seq);
            if (it != s.req_peer.end()) ep = it->second;
          }
          if (!ep) break;
          auto* le = static_cast<LinuxSocketEndpoint*>(ep.get());
          if (le->SrcIfIndex() == oif) break;
          le->ClearSrc();
        }
        a += RTA_ALIGN(alen);
      }
    }
  }
}

void RouteListener::RequestQueryPass() {
  State& s = *state_;
  {
    MutexLock l(&s.mu);
    s.req_peer.clear();
  }
  {
    std::lock_guard<std::mutex> l(s.pass_mu);
    if (s.pass_running) {
      s.pass_again = true;
      return;
    }
    s.pass_running = true;
  }
  try {
    std::thread([st = state_] {
      std::unique_lock<std::mutex> l(st->pass_mu);
      do {
        st->pass_again = false;
        l.unlock();
        RunQueryPass(*st);
        l.lock();
      } while (st->pass_again && !st->cancelled);
      st->pass_running = false;
      st->pass_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: skip this pass; the next change tries again.
    std::lock_guard<std::mutex> l(s.pass_mu);
    s.pass_running = false;
    s.pass_cv.notify_all();
  }
}

void RouteListener::RunQueryPass(State& s) {
  // Collect the queries under the engine's locks, send them afterwards, so
  // nothing blocks while the engine's peer table is held.
  std::vector<std::array<uint8_t, kQuerySize>> queries;
  const uint32_t mark = s.peers->CurrentFwmark();
  uint32_t seq = 1;
  s.peers->ForEachPeerEndpoint([&](const EndpointPtr& ep) {
    if (!ep || ep->kind() != EndpointKind::kLinux || seq > kMaxQuery) return;
    auto* le = static_cast<LinuxSocketEndpoint*>(ep.get());
    if (le->is_v6()) return;
    in_addr src;
    uint32_t ifindex;
    {
      MutexLock l(&le->mu);
      src = le->src4;
      ifindex = le->src4_ifindex;
    }
    if (ifindex == 0) return;
    std::array<uint8_t, kQuerySize> q{};
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(q.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(q.data() + at, &v, 4); };
    put32(0, kQuerySize);
    put16(4, RTM_GETROUTE);
    put16(6, NLM_F_REQUEST);
    put32(8, seq);
    q[16] = AF_INET;
    q[17] = 32;
    q[18] = 32;
    put16(28, 8);
    put16(30, RTA_DST);
    std::memcpy(q.data() + 32, &le->dst4().sin_addr, 4);
    put16(36, 8);
    put16(38, RTA_SRC);
    std::memcpy(q.data() + 40, &src, 4);
    put16(44, 8);
    put16(46, RTA_MARK);
    put32(48, mark);
    {
      MutexLock l(&s.mu);
      s.req_peer[seq] = ep;
    }
    queries.push_back(q);
    seq++;
  });
  for (const auto& q : queries) {
    if (s.cancelled) return;
    if (!s.cancel->Write(q.data(), q.size()).ok()) return;
  }
}

}  // namespace bm::net
