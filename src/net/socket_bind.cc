// Both binds share one implementation: they differ in whether received
// datagrams pin a source (packet-info control messages), in which family is
// opened first, and in the error for a family that is not open.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"
#include "net/bind.h"
#include "net/linux_endpoint.h"
#include "net/receiver_wait.h"
#include "net/std_endpoint.h"

namespace bm::net {

namespace {

// Datagrams handled per system call on the batch paths.
constexpr size_t kMaxBatch = 64;
// Room for one IP_PKTINFO or IPV6_PKTINFO control message.
constexpr size_t kCtrlSize = 64;
// Limits of one segmented send (UDP_SEGMENT): the kernel's segment count
// limit, and what fits one UDP datagram before it is cut.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
// Room for the packet-info and the UDP GRO control messages of a receive.
constexpr size_t kRecvCtrlSize = 128;
constexpr int kSoMark = 36;  // SO_MARK on Linux

// UDP segmentation and receive coalescing, unless BM_UDP_OFFLOADS is "0" or
// "off".
bool UdpOffloadsEnabled() {
  const char* env = std::getenv("BM_UDP_OFFLOADS");
  return env == nullptr || (std::strcmp(env, "0") != 0 && std::strcmp(env, "off") != 0);
}

// How long a receiver keeps polling after an idle-time send, in nanoseconds.
int64_t ReplySpinNanos() {
  Result<int64_t> us = ReplySpinMicrosFromEnv();
  return (us.ok() ? *us : kReplySpinMicros) * 1000;
}

class SocketBind final : public Bind {
 public:
  SocketBind(bool pin, EnabledAf af)
      : pin_(pin),
        af_(af),
        gro_(UdpOffloadsEnabled()),
        waits_{ReceiverWait(ReplySpinNanos()), ReceiverWait(ReplySpinNanos())},
        gso_(gro_) {}
  ~SocketBind() override { Close().IgnoreError(); }

  Status Close() override;
  EnabledAf GetEnabledAf() const override { return af_; }
  Result<OpenResult> Open(uint16_t port) override;
  Result<EndpointPtr> ParseEndpoint(const std::string& text) override;
  Status Send(std::span<const uint8_t> buf, Endpoint& ep, SendHint hint) override {
    std::span<const uint8_t> one[1] = {buf};
    return SendBatch(one, ep, hint);
  }
  Status SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep,
                   SendHint hint) override;
  Status SetMark(uint32_t mark) override;
  bool PinsSource() const override { return pin_; }

 private:
  Result<int> CreateSocket(bool v6, uint16_t* port);
  Result<size_t> Receive(bool v6, std::span<RecvMessage> msgs);
  Status SendLinux(std::span<const std::span<const uint8_t>> bufs, LinuxSocketEndpoint& ep,
                   SendHint hint);
  Status SendStd(std::span<const std::span<const uint8_t>> bufs, StdNetEndpoint& ep, SendHint hint);
  Status NoteSent(bool v6, SendHint hint, Status st) {
    if (st.ok()) waits_[v6].NoteSend(MonoNanos(), hint);
    return st;
  }

  const bool pin_;  // true: the Linux bind
  const EnabledAf af_;
  const bool gro_;         // sockets ask for UDP GRO
  ReceiverWait waits_[2];  // [v6]
  // Receivers and senders hold it shared; Open and the descriptor-closing
  // half of Close hold it exclusively.
  RWMutex mu_;
  int sock4_ GUARDED_BY(mu_) = -1;
  int sock6_ GUARDED_BY(mu_) = -1;
  // Set by Close before the sockets are shut down, so receivers that come
  // back (or arrive late) stop instead of blocking again.
  std::atomic<bool> closing_{false};
  // Runs of equal datagrams are sent segmented by the kernel (UDP_SEGMENT);
  // cleared for good when the kernel refuses it.
  std::atomic<bool> gso_;
};

Status OsErr(int e) { return Status::Os(e); }

// Asks for kSocketBufferBytes in direction `force_opt`/`opt` (SO_RCVBUF or
// SO_SNDBUF): first past the system limit (allowed with CAP_NET_ADMIN),
// then within it, where the kernel caps it silently.
void SizeBuffer(int fd, int force_opt, int opt) {
  int want = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &want, sizeof(want)) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, opt, &want, sizeof(want));
  }
}

Result<int> SocketBind::CreateSocket(bool v6, uint16_t* port) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsErr(errno);
  auto fail = [fd](int e) -> Result<int> {
    close(fd);
    return OsErr(e);
  };
  int one = 1;
  SizeBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  SizeBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // Runs of datagrams from one sender arrive joined; kernels without it
  // deliver them one by one, which is just as right.
  if (gro_) (void)setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
  if (v6) {
    if (pin_ && setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) < 0)
      return fail(errno);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0) return fail(errno);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return fail(errno);
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(errno);
    *port = ntohs(sa.sin6_port);
  } else {
    if (pin_ && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) < 0) return fail(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return fail(errno);
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(errno);
    *port = ntohs(sa.sin_port);
  }
  return fd;
}

Result<OpenResult> SocketBind::Open(uint16_t port) {
  WriterLock l(&mu_);
  if (sock4_ >= 0 || sock6_ >= 0) return ErrBindAlreadyOpen();
  // The Linux bind opens IPv6 first, the portable one IPv4 first; the second
  // family reuses the first one's port.
  const bool order[2] = {pin_, !pin_};  // v6?
  for (int tries = 0;; tries++) {
    int fds[2] = {-1, -1};  // [v6]
    uint16_t p = port;
    bool retry = false;
    for (bool v6 : order) {
      if (!(v6 ? af_.IPv6 : af_.IPv4)) continue;
      Result<int> r = CreateSocket(v6, &p);
      if (r.ok()) {
        fds[v6] = *r;
        continue;
      }
      int e = r.status().os_errno();
      if (e == EAFNOSUPPORT) continue;
      for (int& fd : fds)
        if (fd >= 0) close(fd);
      if (port == 0 && e == EADDRINUSE && tries < 100) {
        retry = true;
        break;
      }
      return r.status();
    }
    if (retry) continue;
    sock4_ = fds[0];
    sock6_ = fds[1];
    closing_ = false;
    OpenResult out;
    out.port = p;
    for (int fd : fds) {
      if (fd < 0) continue;
      int r = 0, w = 0;
      socklen_t len = sizeof(int);
      (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r, &len);
      len = sizeof(int);
      (void)getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &w, &len);
      out.rcvbuf = out.rcvbuf == 0 ? r : std::min(out.rcvbuf, r);
      out.sndbuf = out.sndbuf == 0 ? w : std::min(out.sndbuf, w);
    }
    if (sock4_ >= 0)
      out.fns.push_back(
          {"receiveIPv4", [this](std::span<RecvMessage> m) { return Receive(false, m); }});
    if (sock6_ >= 0)
      out.fns.push_back(
          {"receiveIPv6", [this](std::span<RecvMessage> m) { return Receive(true, m); }});
    if (out.fns.empty()) return OsErr(EAFNOSUPPORT);
    return out;
  }
}

template <typename T>
T* Reuse(EndpointPtr& slot, EndpointKind kind) {
  if (slot && slot.use_count() == 1 && slot->kind() == kind) return static_cast<T*>(slot.get());
  auto fresh = std::make_shared<T>();
  T* raw = fresh.get();
  slot = std::move(fresh);
  return raw;
}

Result<size_t> SocketBind::Receive(bool v6, std::span<RecvMessage> msgs) {
  ReaderLock l(&mu_);
  int fd = v6 ? sock6_ : sock4_;
  if (fd < 0 || closing_.load()) return ErrNetClosed();
  const size_t n = std::min(msgs.size(), kMaxBatch);
  if (n == 0) return size_t{0};
  mmsghdr hdrs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in6 names[kMaxBatch];
  alignas(cmsghdr) unsigned char ctrl[kMaxBatch][kRecvCtrlSize];
  for (size_t i = 0; i < n; i++) {
    iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    hdrs[i].msg_hdr = msghdr{};
    hdrs[i].msg_hdr.msg_name = &names[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof(names[i]);
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    if (pin_ || gro_) {
      hdrs[i].msg_hdr.msg_control = ctrl[i];
      hdrs[i].msg_hdr.msg_controllen = kRecvCtrlSize;
    }
    hdrs[i].msg_len = 0;
  }
  int got;
  for (;;) {
    got = recvmmsg(fd, hdrs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (closing_.load()) return ErrNetClosed();
    if (got >= 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return OsErr(e);
    waits_[v6].Wait(fd);
    if (closing_.load()) return ErrNetClosed();
  }
  if (got == 0) return ErrNetClosed();
  for (int i = 0; i < got; i++) {
    RecvMessage& m = msgs[i];
    m.size = hdrs[i].msg_len;
    m.segment = 0;
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdrs[i].msg_hdr); c; c = CMSG_NXTHDR(&hdrs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
          if (seg > 0 && static_cast<size_t>(seg) < m.size) m.segment = static_cast<size_t>(seg);
        }
      }
    }
    if (pin_) {
      auto* ep = Reuse<LinuxSocketEndpoint>(m.ep, EndpointKind::kLinux);
      if (v6) {
        ep->SetDst6(names[i]);
        in6_addr src{};
        uint32_t ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdrs[i].msg_hdr); c;
             c = CMSG_NXTHDR(&hdrs[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
              c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            src = pi.ipi6_addr;
            ifindex = pi.ipi6_ifindex;
          }
        }
        ep->SetSrc6(src, ifindex);
      } else {
        sockaddr_in a;
        std::memcpy(&a, &names[i], sizeof(a));
        ep->SetDst4(a);
        in_addr src{};
        uint32_t ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdrs[i].msg_hdr); c;
             c = CMSG_NXTHDR(&hdrs[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
              c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            // The routing-level local address: equal to the header's
            // destination for unicast, and still a usable source when the
            // datagram was addressed to a broadcast address.
            src = pi.ipi_spec_dst;
            ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
          }
        }
        ep->SetSrc4(src, ifindex);
      }
    } else {
      auto* ep = Reuse<StdNetEndpoint>(m.ep, EndpointKind::kStd);
      ep->Zone.clear();
      if (v6) {
        std::memcpy(ep->IP.data(), &names[i].sin6_addr, 16);
        ep->Port = ntohs(names[i].sin6_port);
        ep->v4 = false;
        if (names[i].sin6_scope_id != 0) {
          char ifname[IF_NAMESIZE];
          ep->Zone = if_indextoname(names[i].sin6_scope_id, ifname)
                         ? std::string(ifname)
                         : std::to_string(names[i].sin6_scope_id);
        }
      } else {
        sockaddr_in a;
        std::memcpy(&a, &names[i], sizeof(a));
        ep->IP = {};
        ep->IP[10] = ep->IP[11] = 0xff;
        std::memcpy(ep->IP.data() + 12, &a.sin_addr, 4);
        ep->Port = ntohs(a.sin_port);
        ep->v4 = true;
      }
    }
  }
  return static_cast<size_t>(got);
}

Status SocketBind::SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep,
                             SendHint hint) {
  if (pin_) {
    if (ep.kind() != EndpointKind::kLinux) return ErrWrongEndpointType();
    return SendLinux(bufs, static_cast<LinuxSocketEndpoint&>(ep), hint);
  }
  if (ep.kind() != EndpointKind::kStd) return ErrWrongEndpointType();
  return SendStd(bufs, static_cast<StdNetEndpoint&>(ep), hint);
}

// Sends bufs with sendmmsg, kMaxBatch messages at a time.  With `gso` set,
// a run of datagrams of one size (the last may be shorter) goes out as one
// message that the kernel cuts up (UDP_SEGMENT): one trip through the
// stack instead of one per datagram.  A kernel or route that refuses it
// gets the run again datagram by datagram, and `gso` is cleared once that
// shows segmentation was the problem.  `fill_ctrl` (re)writes the control
// message.  When the kernel refuses the pinned source, `on_einval` may drop
// it and ask for one more try: older kernels answer EINVAL for a source
// that is no longer a local address, current ones ENETUNREACH.
template <typename FillCtrl, typename OnEinval>
Status SendAll(int fd, std::atomic<bool>* gso, std::span<const std::span<const uint8_t>> bufs,
               void* name, socklen_t namelen, FillCtrl fill_ctrl, OnEinval on_einval) {
  mmsghdr hdrs[kMaxBatch];
  iovec iov[kMaxBatch];
  size_t count[kMaxBatch];  // datagrams in each message
  alignas(cmsghdr) unsigned char base[kCtrlSize];
  alignas(cmsghdr) unsigned char ctrl[kMaxBatch][kCtrlSize + CMSG_SPACE(sizeof(uint16_t))];
  size_t baselen = fill_ctrl(base);
  bool try_gso = gso != nullptr && gso->load(std::memory_order_relaxed);
  bool gso_refused = false;  // this call's segmented send failed
  size_t done = 0;
  while (done < bufs.size()) {
    size_t m = 0, next = done;
    for (size_t used = 0; m < kMaxBatch && next < bufs.size() && used < kMaxBatch; m++) {
      const size_t first = next;
      const size_t seg = bufs[first].size();
      size_t total = seg;
      next++;
      if (try_gso && seg > 0) {
        while (next < bufs.size() && next - first < kMaxGsoSegments &&
               used + next - first < kMaxBatch && bufs[next].size() <= seg &&
               total + bufs[next].size() <= kMaxGsoBytes) {
          total += bufs[next].size();
          if (bufs[next++].size() < seg) break;
        }
      }
      count[m] = next - first;
      for (size_t i = first; i < next; i++) {
        iov[used + i - first] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
      }
      msghdr& h = hdrs[m].msg_hdr;
      h = msghdr{};
      h.msg_name = name;
      h.msg_namelen = namelen;
      h.msg_iov = &iov[used];
      h.msg_iovlen = count[m];
      used += count[m];
      size_t clen = baselen;
      if (baselen > 0) std::memcpy(ctrl[m], base, baselen);
      if (count[m] > 1) {
        auto* c = reinterpret_cast<cmsghdr*>(ctrl[m] + baselen);
        std::memset(c, 0, CMSG_SPACE(sizeof(uint16_t)));
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto s16 = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s16, sizeof(s16));
        clen += CMSG_SPACE(sizeof(uint16_t));
      }
      if (clen > 0) {
        h.msg_control = ctrl[m];
        h.msg_controllen = clen;
      }
    }
    int r = m == 1 ? static_cast<int>(sendmsg(fd, &hdrs[0].msg_hdr, 0) >= 0)
                   : sendmmsg(fd, hdrs, static_cast<unsigned>(m), 0);
    if (r <= 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (count[0] > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
        // Not the pinned source's fault unless the plain send fails too.
        try_gso = false;
        gso_refused = true;
        continue;
      }
      if ((e == EINVAL || e == ENETUNREACH) && on_einval()) {
        baselen = fill_ctrl(base);
        try_gso = gso != nullptr && gso->load(std::memory_order_relaxed);
        gso_refused = false;
        continue;
      }
      return OsErr(e);
    }
    if (gso_refused) {
      gso->store(false, std::memory_order_relaxed);
      gso_refused = false;
    }
    for (int i = 0; i < r; i++) done += count[i];
  }
  return Status::OK();
}

Status SocketBind::SendLinux(std::span<const std::span<const uint8_t>> bufs,
                             LinuxSocketEndpoint& ep, SendHint hint) {
  ReaderLock l(&mu_);
  const bool v6 = ep.is_v6();
  int fd = v6 ? sock6_ : sock4_;
  if (fd < 0) return ErrNetClosed();
  // The pinned source is copied and the endpoint's lock let go before the
  // send: a send takes tens of microseconds, and the receive path reads the
  // source of the same endpoint for each batch; waiting on each other would
  // cost both threads a system call (a sleep and a wake-up) per batch.
  in_addr src4;
  uint32_t src4_ifindex;
  in6_addr src6;
  {
    MutexLock el(&ep.mu);
    src4 = ep.src4;
    src4_ifindex = ep.src4_ifindex;
    src6 = ep.src6;
  }
  bool retried = false;
  auto on_einval = [&] {
    static const in6_addr zero6{};
    const bool pinned =
        src4.s_addr != 0 || src4_ifindex != 0 || std::memcmp(&src6, &zero6, 16) != 0;
    if (retried || !pinned) return false;
    // The pinned address is no longer ours: forget it and let the kernel
    // choose; the peer's next datagram pins a fresh one.
    retried = true;
    src4 = in_addr{};
    src4_ifindex = 0;
    src6 = in6_addr{};
    ep.ClearSrc();
    return true;
  };
  if (v6) {
    sockaddr_in6 dst = ep.dst6();
    auto fill = [&](unsigned char* ctrl) -> size_t {
      std::memset(ctrl, 0, kCtrlSize);
      auto* c = reinterpret_cast<cmsghdr*>(ctrl);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      pi.ipi6_addr = src6;
      static const in6_addr zero{};
      pi.ipi6_ifindex = std::memcmp(&src6, &zero, 16) == 0 ? 0 : dst.sin6_scope_id;
      std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
      return CMSG_SPACE(sizeof(in6_pktinfo));
    };
    return NoteSent(true, hint, SendAll(fd, &gso_, bufs, &dst, sizeof(dst), fill, on_einval));
  }
  sockaddr_in dst = ep.dst4();
  auto fill = [&](unsigned char* ctrl) -> size_t {
    std::memset(ctrl, 0, kCtrlSize);
    auto* c = reinterpret_cast<cmsghdr*>(ctrl);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = src4;
    pi.ipi_ifindex = static_cast<int>(src4_ifindex);
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(in_pktinfo));
  };
  return NoteSent(false, hint, SendAll(fd, &gso_, bufs, &dst, sizeof(dst), fill, on_einval));
}

Status SocketBind::SendStd(std::span<const std::span<const uint8_t>> bufs, StdNetEndpoint& ep,
                           SendHint hint) {
  ReaderLock l(&mu_);
  int fd = ep.v4 ? sock4_ : sock6_;
  if (fd < 0) return OsErr(EAFNOSUPPORT);
  auto no_ctrl = [](unsigned char*) -> size_t { return 0; };
  auto no_retry = [] { return false; };
  if (ep.v4) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(ep.Port);
    std::memcpy(&dst.sin_addr, ep.IP.data() + 12, 4);
    return NoteSent(false, hint, SendAll(fd, &gso_, bufs, &dst, sizeof(dst), no_ctrl, no_retry));
  }
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(ep.Port);
  std::memcpy(&dst.sin6_addr, ep.IP.data(), 16);
  if (!ep.Zone.empty()) {
    unsigned idx = if_nametoindex(ep.Zone.c_str());
    if (idx == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(ep.Zone.c_str(), &end, 10);
      if (end && *end == '\0') idx = static_cast<unsigned>(v);
    }
    dst.sin6_scope_id = idx;
  }
  return NoteSent(true, hint, SendAll(fd, &gso_, bufs, &dst, sizeof(dst), no_ctrl, no_retry));
}

Status SocketBind::SetMark(uint32_t mark) {
  ReaderLock l(&mu_);
  int order[2] = {pin_ ? sock6_ : sock4_, pin_ ? sock4_ : sock6_};
  for (int fd : order) {
    if (fd < 0) continue;
    if (setsockopt(fd, SOL_SOCKET, kSoMark, &mark, sizeof(mark)) < 0) return OsErr(errno);
  }
  return Status::OK();
}

Status SocketBind::Close() {
  {
    ReaderLock l(&mu_);
    closing_ = true;
    // Shutting down wakes receivers blocked in the kernel; they hold the
    // shared lock, which the exclusive lock below waits for.
    if (sock4_ >= 0) shutdown(sock4_, SHUT_RDWR);
    if (sock6_ >= 0) shutdown(sock6_, SHUT_RDWR);
    // Receivers asleep in poll() wake on the shut-down socket too; the
    // wake descriptors make sure of it.
    for (ReceiverWait& w : waits_) w.Wake();
  }
  WriterLock l(&mu_);
  Status first;
  int* order[2] = {pin_ ? &sock6_ : &sock4_, pin_ ? &sock4_ : &sock6_};
  for (int* fd : order) {
    if (*fd < 0) continue;
    if (close(*fd) < 0 && first.ok()) first = OsErr(errno);
    *fd = -1;
  }
  return first;
}

Result<EndpointPtr> SocketBind::ParseEndpoint(const std::string& text) {
  Result<ParsedUDPAddr> r = ParseUDPAddr(text);
  if (!r.ok()) return r.status();
  const ParsedUDPAddr& a = *r;
  if (!pin_) {
    auto ep = std::make_shared<StdNetEndpoint>();
    ep->IP = a.ip;
    ep->v4 = a.v4;
    ep->Port = a.port;
    ep->Zone = a.zone;
    return EndpointPtr(ep);
  }
  auto ep = std::make_shared<LinuxSocketEndpoint>();
  if (a.v4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    std::memcpy(&sa.sin_addr, a.ip.data() + 12, 4);
    ep->SetDst4(sa);
    return EndpointPtr(ep);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(a.port);
  std::memcpy(&sa.sin6_addr, a.ip.data(), 16);
  if (!a.zone.empty()) {
    unsigned idx = if_nametoindex(a.zone.c_str());
    if (idx == 0) {
      errno = 0;
      char* end = nullptr;
      bool digits =
          std::all_of(a.zone.begin(), a.zone.end(), [](char c) { return c >= '0' && c <= '9'; });
      unsigned long long v = digits ? std::strtoull(a.zone.c_str(), &end, 10) : 0;
      if (!digits || errno == ERANGE || v > 0xFFFFFFFFull)
        return Status::Invalid(StrFormat("strconv.ParseUint: parsing %s: %s",
                                         ("\"" + a.zone + "\"").c_str(),
                                         digits ? "value out of range" : "invalid syntax"));
      idx = static_cast<unsigned>(v);
    }
    sa.sin6_scope_id = idx;
  }
  ep->SetDst6(sa);
  return EndpointPtr(ep);
}

}  // namespace

Status Bind::SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep,
                       SendHint hint) {
  for (auto b : bufs) BM_RETURN_IF_ERROR(Send(b, ep, hint));
  return Status::OK();
}

std::string PrettyName(const ReceiveFunc& f) {
  std::string name = f.name;
  size_t cut = name.find_last_of("./:");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  if (ends("IPv4")) return "v4";
  if (ends("IPv6")) return "v6";
  return name;
}

Result<int64_t> ReplySpinMicrosFromEnv() {
  const char* env = std::getenv("BM_RECV_SPIN_US");
  if (env == nullptr || *env == '\0') return kReplySpinMicros;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(env, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > kMaxReplySpinMicros) {
    return Status::Invalid(
        "the reply spin window (BM_RECV_SPIN_US) must be a whole number of "
        "microseconds from 0 to " +
        std::to_string(kMaxReplySpinMicros) + ", not \"" + env + "\"");
  }
  return static_cast<int64_t>(v);
}

std::unique_ptr<Bind> NewLinuxSocketBind(EnabledAf af) {
  return std::make_unique<SocketBind>(true, af);
}
std::unique_ptr<Bind> NewStdNetBind(EnabledAf af) {
  return std::make_unique<SocketBind>(false, af);
}
std::unique_ptr<Bind> NewBind(const std::string& mode, EnabledAf af) {
  return mode == "std" ? NewStdNetBind(af) : NewLinuxSocketBind(af);
}

}  // namespace bm::net
