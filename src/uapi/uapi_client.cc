/*
 * Asks a node for its state over its Unix control socket and turns the text answer into a
 * UapiDeviceStatus. UapiGetRaw does the transport: it connects, sends the request and reads until
 * Complete sees the closing status line, with one deadline for the whole read. ParseUapiGetReply
 * works on plain text and needs no socket, so a caller chains the two. ListUapiSockets returns
 * bare names, which must be joined with the directory and suffix again before UapiGetRaw can use
 * them.
 */
#include "uapi/uapi_client.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "uapi/uapi_listener.h"

namespace bm {

namespace {

// Picks the message from errno, because the remedy differs: ENOENT means there is no file at the
// path, ECONNREFUSED a socket file with no listener behind it. `err` must be the errno left by
// connect itself.
Status ConnectError(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      return Status::NotFound("no control socket " + path +
                              ": is the node running, and does BM_UAPI_DIR (or --uapi-dir) "
                              "name the directory the node uses?");
    case EACCES:
    case EPERM:
      return Status::Os(err, "cannot open control socket " + path +
                                 ": only the node's user may use it (run as that user or root)");
    case ECONNREFUSED:
      return Status::Os(err, "nobody serves control socket " + path +
                                 " (a file left behind by a node that ended)");
    case ENOTSOCK:
      return Status::Invalid(path + " is not a socket");
    default:
      return Status::Os(err, "cannot connect to control socket " + path);
  }
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error instead of a SIGPIPE, which would end the process by default.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether `reply` ends with a complete status line and its blank line.
bool Complete(const std::string& reply) {
  if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) return false;
  // size - 3 is the last character of the status line, so the search finds the newline before that
  // line. For "fwmark=1\nerrno=0\n\n" (18 bytes) it starts at 15, finds 8, and the compare begins
  // at 9. For a bare "\n\n" the index wraps to the maximum, the newline at 1 is found, and the
  // compare at 2 fails.
  size_t start = reply.rfind('\n', reply.size() - 3);
  start = start == std::string::npos ? 0 : start + 1;
  return reply.compare(start, 6, "errno=") == 0;
}

Result<uint64_t> ParseDecimal(const std::string& key, const std::string& v, uint64_t max) {
  // strtoull would accept leading blanks and a sign, so the text is limited to digits first.
  // Twenty digits are enough for UINT64_MAX; a larger 20-digit number is caught by ERANGE below,
  // which is why errno is cleared beforehand.
  if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string::npos) {
    return Status::Invalid("bad value in answer: " + key + "=" + v);
  }
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
  if (errno == ERANGE || n > max)
    return Status::Invalid("value out of range in answer: " + key + "=" + v);
  return static_cast<uint64_t>(n);
}

}  // namespace

Result<std::string> UapiGetRaw(const std::string& path, int timeout_ms) {
  auto addr = UnixSocketAddr(path);
  if (!addr.ok()) return addr.status();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Os(errno, "socket");
  // Closes the descriptor on every return below. The returned Status is built before the
  // destructor runs, so close cannot change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return ConnectError(errno, path);
  }
  if (!WriteAll(fd, "get=1\n\n")) return Status::Os(errno, "cannot write to " + path);

  // The deadline is fixed once and the remaining time recomputed each round, so signals or an
  // answer that trickles in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string reply;
  char buf[4096];
  while (!Complete(reply)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return Status::Timeout("no complete answer from " + path + " in time");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Os(errno, "poll");
    if (r == 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Os(errno, "cannot read from " + path);
    if (n == 0) return Status::Error("the node closed " + path + " before answering in full");
    // Tested before appending, so `reply` never grows past the limit.
    if (reply.size() + static_cast<size_t>(n) > kUapiMaxReply) {
      return Status::Error("answer from " + path + " is too long");
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

Result<UapiDeviceStatus> ParseUapiGetReply(std::string_view reply) {
  UapiDeviceStatus st;
  UapiPeerStatus* peer = nullptr;
  int64_t hs_sec = 0, hs_nsec = 0;
  // Seconds and nanoseconds arrive on separate lines, so they are combined when the peer's section
  // ends, at the next public_key or at the errno line. Resetting them keeps one peer's time from
  // leaking into the next.
  auto finish_peer = [&] {
    if (peer) peer->last_handshake_nano = hs_sec * 1000000000 + hs_nsec;
    hs_sec = hs_nsec = 0;
  };
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t nl = reply.find('\n', pos);
    // A last line without its newline counts as cut off: even "errno=0" alone ends in the
    // incomplete-answer error.
    if (nl == std::string_view::npos) break;
    std::string line(reply.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Status::Invalid("malformed line in answer: " + line);
    std::string key = line.substr(0, eq), v = line.substr(eq + 1);
    if (key == "errno") {
      if (v != "0") return Status::Error("the node refused the request: errno=" + v);
      finish_peer();
      return st;
    }
    auto num = [&](uint64_t max) { return ParseDecimal(key, v, max); };
    if (key == "private_key") {
      auto k = NoisePrivateKey::FromMaybeZeroHex(v);
      if (!k.ok()) return Status::Invalid("bad private_key in answer");  // never echo it
      st.private_key = *k;
    } else if (key == "listen_port") {
      auto n = num(65535);
      if (!n.ok()) return n.status();
      st.listen_port = static_cast<uint16_t>(*n);
    } else if (key == "fwmark") {
      auto n = num(UINT32_MAX);
      if (!n.ok()) return n.status();
      st.fwmark = static_cast<uint32_t>(*n);
    } else if (key == "public_key") {
      finish_peer();
      auto k = NoisePublicKey::FromHex(v);
      if (!k.ok()) return Status::Invalid("bad public_key in answer: " + v);
      // Growing the vector may move its elements, so `peer` is taken anew here and finish_peer has
      // to write through the old pointer before this line.
      st.peers.emplace_back();
      peer = &st.peers.back();
      peer->public_key = *k;
    } else if (peer == nullptr) {
      continue;  // a device key this client does not know
    } else if (key == "preshared_key") {
      auto k = NoisePresharedKey::FromHex(v);
      if (!k.ok()) return Status::Invalid("bad preshared_key in answer");
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      peer->endpoint = v;
    } else if (key == "last_handshake_time_sec") {
      // Keeps the sum in finish_peer within int64_t: the largest accepted second is 9223372035,
      // and with 999999999 nanoseconds that gives 9223372035999999999, just below INT64_MAX.
      auto n = num(INT64_MAX / 1000000000 - 1);
      if (!n.ok()) return n.status();
      hs_sec = static_cast<int64_t>(*n);
    } else if (key == "last_handshake_time_nsec") {
      auto n = num(999999999);
      if (!n.ok()) return n.status();
      hs_nsec = static_cast<int64_t>(*n);
    } else if (key == "tx_bytes") {
      auto n = num(UINT64_MAX);
      if (!n.ok()) return n.status();
      peer->tx_bytes = *n;
    } else if (key == "rx_bytes") {
      auto n = num(UINT64_MAX);
      if (!n.ok()) return n.status();
      peer->rx_bytes = *n;
    } else if (key == "persistent_keepalive_interval") {
      auto n = num(65535);
      if (!n.ok()) return n.status();
      peer->persistent_keepalive_interval = static_cast<uint32_t>(*n);
    }
  }
  return Status::Error("incomplete answer (no errno line)");
}

Result<std::vector<std::string>> ListUapiSockets(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return Status::Os(errno, "cannot list control-socket directory " + dir);
  }
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    constexpr std::string_view kSuffix = ".sock";
    // The `<=` also drops a file named just ".sock", which would give an empty node name.
    if (n.size() <= kSuffix.size() ||
        n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    struct stat sb;
    // lstat does not follow links, so a symbolic link to a socket is left out too.
    if (lstat((dir + "/" + n).c_str(), &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    names.push_back(n.substr(0, n.size() - kSuffix.size()));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace bm
