#include "routing/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

namespace bm {
namespace {

constexpr int kPacketSize = 48;
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr int64_t kNtpToUnix = 2208988800LL;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Splits "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 literal.
Status SplitServer(const std::string& server, std::string* host, std::string* port) {
  *port = "123";
  if (server.empty()) return Status::Invalid("empty NTP server name");
  if (server[0] == '[') {
    size_t close = server.find(']');
    if (close == std::string::npos) return Status::Invalid("missing ']' in address " + server);
    *host = server.substr(1, close - 1);
    std::string rest = server.substr(close + 1);
    if (rest.empty()) return Status::OK();
    if (rest[0] != ':' || rest.size() == 1) return Status::Invalid("bad port in address " + server);
    *port = rest.substr(1);
    return Status::OK();
  }
  size_t colon = server.find(':');
  if (colon == std::string::npos || server.find(':', colon + 1) != std::string::npos) {
    *host = server;  // no port, or a bare IPv6 literal
    return Status::OK();
  }
  *host = server.substr(0, colon);
  *port = server.substr(colon + 1);
  if (host->empty() || port->empty()) return Status::Invalid("bad address " + server);
  return Status::OK();
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// An NTP time stamp as Unix nanoseconds.  Era 1 starts in 2036: seconds
// values below 2^31 are taken to belong to it.
int64_t NtpToUnixNanos(uint64_t ts) {
  int64_t sec = static_cast<int64_t>(ts >> 32);
  if (sec < 0x80000000LL) sec += 0x100000000LL;
  uint64_t frac = ts & 0xFFFFFFFFu;
  int64_t nanos = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return (sec - kNtpToUnix) * 1000000000LL + nanos;
}

}  // namespace

Result<SntpResult> SntpQuery(const std::string& server, Duration timeout) {
  std::string host, port;
  BM_RETURN_IF_ERROR(SplitServer(server, &host, &port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::Error("lookup " + server + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res_guard(res, freeaddrinfo);

  Fd fd(socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::Os(errno, "socket");
  // A connected socket only receives datagrams from the queried address.
  if (connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) return Status::Os(errno, "connect");

  uint8_t req[kPacketSize] = {};
  req[0] = (0 << 6) | (4 << 3) | 3;  // leap 0, version 4, mode client
  // The transmit time stamp is a nonce that the answer must echo; a real
  // time there would tell observers our clock and is not needed.
  uint64_t nonce = std::random_device{}();
  nonce = (nonce << 32) ^ std::random_device{}();
  for (int i = 0; i < 8; i++) req[40 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));

  const auto mono_start = std::chrono::steady_clock::now();
  const auto deadline = mono_start + std::chrono::nanoseconds(timeout);
  const int64_t t1 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (send(fd.get(), req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req))) {
    return Status::Os(errno, "send");
  }

  uint8_t resp[512];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Status::Timeout("read udp " + server + ": i/o timeout");
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    pollfd pfd{fd.get(), POLLIN, 0};
    int pr = poll(&pfd, 1, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno, "poll");
    }
    if (pr == 0) continue;  // re-check the deadline
    ssize_t n = recv(fd.get(), resp, sizeof(resp), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Status::Os(errno, "read udp " + server);
    }
    const auto mono_end = std::chrono::steady_clock::now();
    if (n < kPacketSize) continue;           // not an NTP packet
    if ((resp[0] & 0x7) != 4) continue;      // not a server answer
    if (Be64(resp + 24) != nonce) continue;  // not the answer to our request
    int leap = resp[0] >> 6;
    int stratum = resp[1];
    if (stratum == 0) {
      std::string code(reinterpret_cast<const char*>(resp + 12), 4);
      return Status::Error("kiss of death received: " + code);
    }
    if (stratum > 15) return Status::Error("invalid stratum in response");
    if (leap == 3) return Status::Error("invalid leap second");
    uint64_t rx = Be64(resp + 32), tx = Be64(resp + 40);
    if (rx == 0 || tx == 0) return Status::Error("invalid time stamps in response");

    const int64_t t2 = NtpToUnixNanos(rx);
    const int64_t t3 = NtpToUnixNanos(tx);
    const int64_t t4 =
        t1 + std::chrono::duration_cast<std::chrono::nanoseconds>(mono_end - mono_start).count();
    SntpResult r;
    // Halve before adding so that far-off servers cannot overflow.
    r.clock_offset = (t2 - t1) / 2 + (t3 - t4) / 2;
    r.rtt = (t4 - t1) - (t3 - t2);
    if (r.rtt < 0) r.rtt = 0;
    return r;
  }
}

}  // namespace bm
