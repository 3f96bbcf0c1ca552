// Frames exchanged with another local program over a socket (tcpsock,
// unixsock, unixgramsock, unixpacketsock).  See CreateSockTAP in tap.h for
// the modes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "common/logger.h"
#include "common/mutex.h"
#include "tap/polled_tap.h"
#include "tap/sock_endpoint.h"
#include "tap/tap.h"

namespace bm::tap {

namespace {

// How long Read waits for a client before reporting an empty read.
constexpr int kNoClientWaitMs = 1000;
// Pause after a failed accept, so that a lasting failure (no descriptors
// left) neither spins nor floods the log.
constexpr int kAcceptRetryMs = 1000;
// A frame waits at most this long for room in the program's receive buffer;
// then it is dropped, so that a program that stopped reading cannot hold up
// the engine's receive workers.
constexpr timeval kSendTimeout = {1, 0};

Status TapClosed() { return Status::Closed("Tap closed"); }

// Errors that mean the program at the other end is gone.
bool PeerGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED ||
         err == ENOENT;
}

// One connection, or the bound datagram socket.  Users hold it by
// reference: the descriptor is closed only when the last one lets go, so a
// Read or Write still using a replaced connection never reaches a reused
// descriptor number.  Replacing a connection shuts it down, which ends
// such a call at once.
struct SockConn {
  SockConn(int fd, std::string peer) : fd(fd), peer(std::move(peer)) {}
  ~SockConn() { close(fd); }
  SockConn(const SockConn&) = delete;
  SockConn& operator=(const SockConn&) = delete;

  void Shutdown() { shutdown(fd, SHUT_RDWR); }

  const int fd;
  const std::string peer;  // for log lines
  // Stream networks: writers take turns so that frames never interleave.
  Mutex write_mu;
};
using ConnPtr = std::shared_ptr<SockConn>;

// A Unix datagram address; `len` 0 means none.
struct GramAddr {
  sockaddr_un sa{};
  socklen_t len = 0;
  bool operator==(const GramAddr& o) const {
    return len == o.len && std::memcmp(&sa, &o.sa, len) == 0;
  }
};

class SockServerTap final : public PolledTap {
 public:
  SockServerTap(std::string name, SockNetwork net, const LoggerInfo& log, SockListener server,
                ConnPtr tx)
      : PolledTap(std::move(name)),
        protocol_(std::move(net)),
        server_(std::move(server)),
        listening_(server_.fd >= 0),
        static_(tx != nullptr),
        loglevel_(log),
        conn_ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    MutexLock l(&conn_mu_);
    connTx_ = std::move(tx);
    if (listening_ && !protocol_.accepts()) {
      // A datagram socket has nobody to accept: every datagram sent to it
      // is read directly.
      connRx_ = std::make_shared<SockConn>(server_.fd, server_.path);
    } else if (!listening_) {
      connRx_ = connTx_;
    }
  }

  ~SockServerTap() override {
    Close().IgnoreError();
    if (conn_ready_ >= 0) close(conn_ready_);
  }

  void Start() {
    if (listening_ && protocol_.accepts())
      acceptor_ = std::thread([this] { RoutineAcceptConnection(); });
  }

  Result<int> MTU() override { return 1500; }

  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    if (closed_) return TapClosed();
    if (offset > buf.size()) return Status::Invalid("read: offset beyond the buffer");
    ConnPtr c;
    {
      MutexLock l(&conn_mu_);
      c = connRx_;
    }
    if (!c) {
      // No client: wait for one (or a second at most), then report an
      // empty read so that the engine calls again.
      if (waker_.WaitReadableFor(conn_ready_, kNoClientWaitMs) == Waker::Wait::kReady) {
        uint64_t v;
        (void)!read(conn_ready_, &v, sizeof(v));
      }
      if (closed_) return TapClosed();
      return size_t{0};
    }
    const bool gram_server = listening_ && !protocol_.accepts();
    for (;;) {
      if (!waker_.WaitReadable(c->fd)) return TapClosed();
      GramAddr from;
      from.len = sizeof(from.sa);
      ssize_t n = recvfrom(c->fd, buf.data() + offset, buf.size() - offset, MSG_DONTWAIT,
                           gram_server ? reinterpret_cast<sockaddr*>(&from.sa) : nullptr,
                           gram_server ? &from.len : nullptr);
      if (n > 0 || (n == 0 && protocol_.type == SOCK_DGRAM)) {
        if (closed_) return TapClosed();
        if (gram_server && !static_) NoteSender(from);
        return static_cast<size_t>(n);
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (closed_) return TapClosed();
      Status err = n == 0 ? Status::Error("EOF")
                          : Status::Os(errno, "read " + protocol_.name + " " + c->peer);
      // Without a listener the one connection is all there is: its end is
      // the end of the interface.
      if (!listening_ || gram_server) return err;
      ForgetConn(c);
      return size_t{0};
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    if (closed_) return TapClosed();
    if (offset > buf.size()) return Status::Invalid("write: offset beyond the buffer");
    const uint8_t* p = buf.data() + offset;
    const size_t len = buf.size() - offset;
    ConnPtr c;
    GramAddr to;
    {
      MutexLock l(&conn_mu_);
      c = connTx_;
      if (!c && gram_to_.len > 0) {
        c = connRx_;
        to = gram_to_;
      }
    }
    if (!c) return size_t{0};  // nobody to send to: dropped
    int err = 0;
    if (protocol_.type == SOCK_STREAM) {
      MutexLock wl(&c->write_mu);
      size_t done = 0;
      while (done < len) {
        ssize_t r = send(c->fd, p + done, len - done, MSG_NOSIGNAL);
        if (r >= 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        // Once part of a frame is out, the rest must follow or the stream
        // loses step with the program.
        if (errno == EINTR || (errno == EAGAIN && done > 0 && !closed_)) continue;
        err = errno;
        break;
      }
      if (err == 0) return len;
    } else {
      ssize_t r;
      do {
        r = sendto(c->fd, p, len, MSG_NOSIGNAL,
                   to.len > 0 ? reinterpret_cast<const sockaddr*>(&to.sa) : nullptr, to.len);
      } while (r < 0 && errno == EINTR);
      if (r >= 0) return static_cast<size_t>(r);
      err = errno;
    }
    if (closed_) return TapClosed();
    if (listening_ && PeerGone(err)) {
      // The client left: like a closed connection, not a failure per frame.
      if (to.len > 0) {
        ForgetSender(to);
      } else {
        ForgetConn(c);
      }
      return size_t{0};
    }
    return Status::Os(err, "write " + protocol_.name + " " + c->peer);
  }

  // Accepts clients until Close; the newest one replaces the previous.
  void RoutineAcceptConnection() {
    for (;;) {
      if (!waker_.WaitReadable(server_.fd) || closed_) return;
      sockaddr_storage sa{};
      socklen_t len = sizeof(sa);
      int fd = accept4(server_.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (closed_) return;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
        if (loglevel_.LogInternal)
          TopicPrintf("Internal: Accept error %s\n", Status::Os(err, "accept").message().c_str());
        if (waker_.WaitReadableFor(-1, kAcceptRetryMs) == Waker::Wait::kWoken) return;
        continue;
      }
      PrepareConn(fd);
      auto conn = std::make_shared<SockConn>(fd, SockAddrText(sa, len, fd));
      if (loglevel_.LogInternal)
        TopicPrintf("Internal: New connection accepted from %s\n", conn->peer.c_str());
      ConnPtr old_rx, old_tx;
      {
        MutexLock l(&conn_mu_);
        old_rx = std::exchange(connRx_, conn);
        if (!static_) old_tx = std::exchange(connTx_, conn);
      }
      if (old_rx) {
        if (loglevel_.LogInternal)
          TopicPrintf("Internal: Old connection %s closed due to new connection\n",
                      old_rx->peer.c_str());
        old_rx->Shutdown();
      }
      if (old_tx && old_tx != old_rx) old_tx->Shutdown();
      const uint64_t one = 1;
      (void)!write(conn_ready_, &one, sizeof(one));
    }
  }

  // Settings of every connection that carries frames.
  void PrepareConn(int fd) const {
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof(kSendTimeout));
    if (!protocol_.is_unix()) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
  }

 private:
  Status CloseDescriptors() override {
    if (acceptor_.joinable()) acceptor_.join();
    ConnPtr rx, tx;
    {
      MutexLock l(&conn_mu_);
      rx = std::move(connRx_);
      tx = std::move(connTx_);
      gram_to_ = GramAddr{};
    }
    // Ends calls still blocked on them; the descriptors close with the last
    // reference.
    if (rx) rx->Shutdown();
    if (tx) tx->Shutdown();
    if (listening_ && protocol_.accepts()) close(server_.fd);
    server_.RemoveFile();
    return Status::OK();
  }

  // Drops `c` wherever it is still in use, once.
  void ForgetConn(const ConnPtr& c) {
    bool forgot = false;
    {
      MutexLock l(&conn_mu_);
      if (connRx_ == c) {
        connRx_.reset();
        forgot = true;
      }
      if (connTx_ == c) {
        connTx_.reset();
        forgot = true;
      }
    }
    if (!forgot) return;
    c->Shutdown();
    if (loglevel_.LogInternal) TopicPrintf("Internal: Connection closed: %s\n", c->peer.c_str());
  }

  // The latest named sender to a listening datagram socket receives the
  // frames (an unnamed one cannot be answered).
  void NoteSender(const GramAddr& from) {
    if (from.len <= offsetof(sockaddr_un, sun_path)) return;
    if (gram_to_known_.load(std::memory_order_acquire) && from == last_from_) return;
    last_from_ = from;
    std::string text = SockAddrText(*reinterpret_cast<const sockaddr_storage*>(&from.sa), from.len);
    std::string old;
    {
      MutexLock l(&conn_mu_);
      if (gram_to_.len > 0 && !(gram_to_ == from)) old = gram_to_text_;
      gram_to_ = from;
      gram_to_text_ = text;
      gram_to_known_.store(true, std::memory_order_release);
    }
    if (!loglevel_.LogInternal) return;
    TopicPrintf("Internal: New connection accepted from %s\n", text.c_str());
    if (!old.empty())
      TopicPrintf("Internal: Old connection %s closed due to new connection\n", old.c_str());
  }

  void ForgetSender(const GramAddr& to) {
    std::string text;
    {
      MutexLock l(&conn_mu_);
      if (!(gram_to_ == to)) return;
      text = gram_to_text_;
      gram_to_ = GramAddr{};
      gram_to_known_.store(false, std::memory_order_release);
    }
    if (loglevel_.LogInternal) TopicPrintf("Internal: Connection closed: %s\n", text.c_str());
  }

  const SockNetwork protocol_;
  const SockListener server_;  // fd -1 without RecvAddr
  const bool listening_;
  const bool static_;  // connTx_ is the connection to SendAddr, never replaced
  const LoggerInfo loglevel_;
  // Signalled by the acceptor when a client arrives, for a waiting Read.
  const int conn_ready_;
  std::thread acceptor_;

  Mutex conn_mu_;
  ConnPtr connRx_ GUARDED_BY(conn_mu_);
  ConnPtr connTx_ GUARDED_BY(conn_mu_);
  // Listening "unixgram" without SendAddr: where frames go.
  GramAddr gram_to_ GUARDED_BY(conn_mu_);
  std::string gram_to_text_ GUARDED_BY(conn_mu_);
  std::atomic<bool> gram_to_known_{false};
  GramAddr last_from_;  // reader thread only
};

}  // namespace

Result<std::unique_ptr<Device>> CreateSockTAP(const std::string& network, Vertex node_id,
                                              const InterfaceConf& conf, const LoggerInfo& log) {
  (void)node_id;
  if (conf.RecvAddr.empty() && conf.SendAddr.empty())
    return Status::Invalid("At least one of RecvAddr or SendAddr required.");
  Result<SockNetwork> net = ParseSockNetwork(network);
  if (!net.ok()) return net.status();
  SockListener server;
  if (!conf.RecvAddr.empty()) {
    Result<SockListener> l = SockListen(*net, conf.RecvAddr);
    if (!l.ok()) return l.status();
    server = *l;
    if (!server.loopback)
      StdoutWrite("WARNING: tcpsock listens on " + conf.RecvAddr +
                  ", which is not a loopback address: frames on it are neither authenticated "
                  "nor encrypted, and anyone who reaches it can take the interface over\n");
  }
  ConnPtr tx;
  if (!conf.SendAddr.empty()) {
    Result<int> fd = SockDial(*net, conf.SendAddr);
    if (!fd.ok()) {
      if (server.fd >= 0) {
        close(server.fd);
        server.RemoveFile();
      }
      return fd.status();
    }
    tx = std::make_shared<SockConn>(*fd, conf.SendAddr);
  }
  auto tap = std::make_unique<SockServerTap>(conf.Name, *net, log, server, tx);
  if (tx) tap->PrepareConn(tx->fd);
  if (server.fd >= 0 && !net->accepts()) tap->PrepareConn(server.fd);
  tap->Start();
  return std::unique_ptr<Device>(std::move(tap));
}

}  // namespace bm::tap
