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
#include "net/rwcancel.h"
#include "tap/inet_addr.h"
#include "tap/polled_tap.h"
#include "tap/tap.h"

namespace bm::tap {

namespace {

using UdpAddr = InetAddr;

// Read and Write both take io_mu_ shared, so they can run at the same time. The peer address is
// the one thing they both touch while running, which is why it has its own lock, send_mu_.
class UdpSockTap final : public PolledTap {
 public:
  UdpSockTap(std::string name, int fd, int family, std::optional<UdpAddr> send)
      : PolledTap(std::move(name)), fd_(fd), family_(family), static_(send.has_value()) {
    if (send) send_ = *send;
  }
  // Closing has to happen here: once the base destructor runs, a virtual call no longer reaches
  // this class's CloseDescriptors.
  ~UdpSockTap() override { Close().IgnoreError(); }

  Result<int> MTU() override { return 1500; }

  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    ReaderLock l(&io_mu_);
    // Without the offset check, buf.size() - offset would wrap to a huge length. An offset equal
    // to the size passes and leaves zero bytes of room.
    if (closed_ || offset > buf.size()) return net::ErrFileClosed();
    for (;;) {
      if (!waker_.WaitReadable(fd_)) return net::ErrFileClosed();
      UdpAddr from;
      // recvfrom reads len as the room available and overwrites it with the sender's real address
      // length, which a later sendto needs.
      from.len = sizeof(from.sa);
      // A socket reported readable may have nothing left to receive. MSG_DONTWAIT turns that into
      // EAGAIN and another wait on waker_, instead of blocking inside recvfrom.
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
      // Without SendAddr there is no destination until Read has received a first datagram.
      if (!send_) return Status::Invalid("write udp: missing address");
      // The address is copied under the lock, so sendto runs without holding send_mu_ and does not
      // delay Read.
      to = ForFamily(*send_, family_);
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

// Prints the message on standard output as well as returning the status to the caller.
Result<std::unique_ptr<Device>> Fail(const Status& st) {
  StdoutWrite(st.message() + "\n");
  return st;
}

}  // namespace

Result<std::unique_ptr<Device>> CreateUDPSockTAP(Vertex node_id, const InterfaceConf& conf) {
  if (conf.RecvAddr.empty() && conf.SendAddr.empty())
    return Status::Invalid("At least one of RecvAddr or SendAddr required.");
  // With only SendAddr set, port 0 makes the system choose a free local port.
  Result<UdpAddr> recv = ResolveInetAddr(conf.RecvAddr.empty() ? ":0" : conf.RecvAddr, SOCK_DGRAM);
  if (!recv.ok()) return Fail(recv.status());
  int family = 0;
  Result<int> bound = BindInet(*recv, SOCK_DGRAM, &family, "listen udp " + conf.RecvAddr);
  if (!bound.ok()) return Fail(bound.status());
  int fd = *bound;
  std::optional<UdpAddr> send;
  if (!conf.SendAddr.empty()) {
    Result<UdpAddr> s = ResolveInetAddr(conf.SendAddr, SOCK_DGRAM);
    if (!s.ok()) {
      // No UdpSockTap owns the descriptor yet, so this error path has to close it itself.
      close(fd);
      return Fail(s.status());
    }
    send = *s;
  }
  return std::unique_ptr<Device>(std::make_unique<UdpSockTap>(conf.Name, fd, family, send));
}

}  // namespace bm::tap
