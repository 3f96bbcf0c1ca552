/*
 * Resolves a "host:port" text to a numeric peer address by connecting a UDP socket and asking the
 * kernel which peer it has. LookupIP turns the enabled families and the preference into an ordered
 * list of networks, and DialUDP tries every resolved address for each until one connects.
 * Connecting a UDP socket sends no datagram, so success shows that the address is usable locally,
 * not that the peer answers.
 */
#include "net/lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/ipaddr.h"

namespace bm::net {

namespace {

const char* BoolText(bool b) { return b ? "true" : "false"; }

// Resolves and connects one UDP socket of `network`; returns the peer
// address as "ip:port".
Result<std::string> DialUDP(const std::string& network, const std::string& text) {
  std::string host, port;
  Status st = SplitHostPort(text, &host, &port);
  if (!st.ok()) return Status::Wrap("dial " + network + " " + text + ": ", st);
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes have their own text.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Status::Error("dial " + network + " " + text + ": lookup " + host + ": " + why);
  }
  Status last = Status::Error("dial " + network + " " + text + ": no suitable address found");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Status::Os(errno, "dial " + network + " " + text);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      last = Status::Os(errno, "dial " + network + " " + text);
      close(fd);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int gp = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    // Saved before close, which may change errno.
    int gp_errno = errno;
    close(fd);
    if (gp < 0) {
      last = Status::Os(gp_errno, "dial " + network + " " + text);
      continue;
    }
    freeaddrinfo(res);
    if (peer.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&peer);
      return JoinHostPort(FormatIP4(a->sin_addr), ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    std::array<uint8_t, 16> ip = ToArray16(a->sin6_addr);
    std::string h = FormatIP16(ip);
    // The scope is printed as a number, as in "[fe80::1%2]:7"; mapped addresses print as IPv4 and
    // take none.
    if (!IsV4Mapped(ip) && a->sin6_scope_id != 0) h += "%" + std::to_string(a->sin6_scope_id);
    return JoinHostPort(h, ntohs(a->sin6_port));
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

Result<LookupResult> LookupIP(const std::string& host_port, EnabledAf af, int prefer) {
  if (host_port.empty()) return Status::Invalid("error lookup ip from empty string");
  std::vector<std::string> networks;
  // The preference is read only when both families are enabled. With 6 and a host that has only
  // IPv4 addresses, "udp6" fails, "udp4" succeeds, and the result names "udp4".
  if (af.IPv4 && af.IPv6) {
    switch (prefer) {
      case 0:
        networks = {"udp"};
        break;
      case 4:
        networks = {"udp4", "udp6", "udp"};
        break;
      case 6:
        networks = {"udp6", "udp4", "udp"};
        break;
      default:
        return Status::Invalid(StrFormat("unknown address family:%d", prefer));
    }
  } else if (af.IPv4) {
    networks = {"udp4"};
  } else if (af.IPv6) {
    networks = {"udp6"};
  } else {
    return Status::Invalid(StrFormat("no EnabledAf:{%s %s}", BoolText(af.IPv4), BoolText(af.IPv6)));
  }
  // If each network fails, the caller gets the error of the last one tried.
  Status last;
  for (const std::string& n : networks) {
    Result<std::string> r = DialUDP(n, host_port);
    if (r.ok()) return LookupResult{n, *r};
    last = r.status();
  }
  return last;
}

}  // namespace bm::net
