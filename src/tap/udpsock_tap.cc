// One frame per UDP datagram on a local socket.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/mutex.h"
#include "net/lookup.h"
#include "net/rwcancel.h"
#include "tap/polled_tap.h"
#include "tap/tap.h"

namespace bm::tap {

namespace {

struct UdpAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool wildcard_host = false;
};

// Resolves "host:port" (host may be empty: any address).
Result<UdpAddr> ResolveUDPAddr(const std::string& text) {
  std::string host, port;
  BM_RETURN_IF_ERROR(net::SplitHostPort(text, &host, &port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::Error("lookup " + text + ": " + gai_strerror(rc));
  UdpAddr out;
  // Prefer IPv4 for a host name, like the usual resolver order of Go.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  std::memcpy(&out.sa, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  out.wildcard_host = host.empty();
  freeaddrinfo(res);
  return out;
}

// IPv4 destinations are sent as IPv4-mapped addresses from a dual-stack
// socket.
UdpAddr ForSocket(const UdpAddr& a, int family) {
  if (family != AF_INET6 || a.sa.ss_family != AF_INET) return a;
  UdpAddr m;
  auto* in4 = reinterpret_cast<const sockaddr_in*>(&a.sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&m.sa);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in4->sin_port;
  in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

class UdpSockTap final : public PolledTap {
 public:
  UdpSockTap(std::string name, int fd, int family, std::optional<UdpAddr> send)
      : PolledTap(std::move(name)), fd_(fd), family_(family), static_(send.has_value()) {
    if (send) send_ = *send;
  }
  ~UdpSockTap() override { Close(); }

  Result<int> MTU() override { return 1500; }

  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    ReaderLock l(&io_mu_);
    if (closed_ || offset > buf.size()) return net::ErrFileClosed();
    for (;;) {
      if (!waker_.WaitReadable(fd_)) return net::ErrFileClosed();
      UdpAddr from;
      from.len = sizeof(from.sa);
      ssize_t n = recvfrom(fd_, buf.data() + offset, buf.size() - offset, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from.sa), &from.len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::Os(errno, "read udp");
      }
      if (!static_) {
        // Answer whoever sent last.
        MutexLock sl(&send_mu_);
        send_ = from;
      }
      return static_cast<size_t>(n);
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    ReaderLock l(&io_mu_);
    if (closed_ || offset > buf.size()) return net::ErrFileClosed();
    UdpAddr to;
    {
      MutexLock sl(&send_mu_);
      if (!send_) return Status::Invalid("write udp: missing address");
      to = ForSocket(*send_, family_);
    }
    ssize_t n = sendto(fd_, buf.data() + offset, buf.size() - offset, 0,
                       reinterpret_cast<const sockaddr*>(&to.sa), to.len);
    if (n < 0) return Status::Os(errno, "write udp");
    return static_cast<size_t>(n);
  }

 private:
  Status CloseDescriptors() override {
    if (close(fd_) < 0) return Status::Os(errno);
    return Status::OK();
  }

  const int fd_;
  const int family_;
  const bool static_;  // send_ fixed by SendAddr
  Mutex send_mu_;
  std::optional<UdpAddr> send_ GUARDED_BY(send_mu_);
};

Result<std::unique_ptr<Device>> Fail(const Status& st) {
  StdoutWrite(st.message() + "\n");
  return st;
}

}  // namespace

Result<std::unique_ptr<Device>> CreateUDPSockTAP(Vertex node_id, const InterfaceConf& conf) {
  if (conf.RecvAddr.empty() && conf.SendAddr.empty())
    return Status::Invalid("At least one of RecvAddr or SendAddr required.");
  Result<UdpAddr> recv = ResolveUDPAddr(conf.RecvAddr.empty() ? ":0" : conf.RecvAddr);
  if (!recv.ok()) return Fail(recv.status());
  UdpAddr local = *recv;
  int family = local.sa.ss_family;
  int fd = -1;
  if (local.wildcard_host) {
    // Any address: one dual-stack socket serves both families.
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
      uint16_t port = local.sa.ss_family == AF_INET
                          ? reinterpret_cast<sockaddr_in*>(&local.sa)->sin_port
                          : reinterpret_cast<sockaddr_in6*>(&local.sa)->sin6_port;
      local = UdpAddr{};
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&local.sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port;
      local.len = sizeof(sockaddr_in6);
      family = AF_INET6;
    } else {
      family = AF_INET;
    }
  }
  if (fd < 0) fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Status::Os(errno, "listen udp " + conf.RecvAddr));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local.sa), local.len) < 0) {
    Status st = Status::Os(errno, "listen udp " + conf.RecvAddr);
    close(fd);
    return Fail(st);
  }
  std::optional<UdpAddr> send;
  if (!conf.SendAddr.empty()) {
    Result<UdpAddr> s = ResolveUDPAddr(conf.SendAddr);
    if (!s.ok()) {
      close(fd);
      return Fail(s.status());
    }
    send = *s;
  }
  return std::unique_ptr<Device>(std::make_unique<UdpSockTap>(conf.Name, fd, family, send));
}

}  // namespace bm::tap
