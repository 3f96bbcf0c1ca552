/*
 * Converts "host:port" text to a socket address and back, and binds sockets to the result.
 * ResolveInetAddr notes an empty host in wildcard_host, and BindInet relies on that flag to
 * replace the resolved address with a dual-stack IPv6 one. IPv4 destinations for such a socket
 * then have to go through ForFamily, using the family BindInet reported.
 */
#include "tap/inet_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/lookup.h"

namespace bm::tap {

std::string InetAddr::ToString() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Reached for an address that was never filled in, whose family is still 0.
  return "?";
}

bool InetAddr::IsLoopback() const {
  if (sa.ss_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    auto* a = &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127;
  }
  return false;
}

Result<InetAddr> ResolveInetAddr(const std::string& text, int socktype) {
  std::string host, port;
  BM_RETURN_IF_ERROR(net::SplitHostPort(text, &host, &port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // With a null host, AI_PASSIVE yields the wildcard address; without it getaddrinfo would return
  // loopback.
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::Error("lookup " + text + ": " + gai_strerror(rc));
  InetAddr out;
  // The first result stands unless an IPv4 one follows, so a name with only IPv6 addresses still
  // resolves.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  // Copied out before freeaddrinfo releases the list; sockaddr_storage has room for either family.
  std::memcpy(&out.sa, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  out.wildcard_host = host.empty();
  freeaddrinfo(res);
  return out;
}

Result<int> BindInet(const InetAddr& addr, int socktype, int* family, const std::string& context) {
  InetAddr local = addr;
  *family = local.sa.ss_family;
  int fd = -1;
  if (local.wildcard_host) {
    fd = socket(AF_INET6, socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int zero = 0;
      // Turned off explicitly because the default is a system setting; while it is on, the socket
      // takes no IPv4 traffic.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
      uint16_t port = local.sa.ss_family == AF_INET
                          ? reinterpret_cast<sockaddr_in*>(&local.sa)->sin_port
                          : reinterpret_cast<sockaddr_in6*>(&local.sa)->sin6_port;
      local = InetAddr{};
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&local.sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port;
      local.len = sizeof(sockaddr_in6);
      *family = AF_INET6;
    } else {
      *family = AF_INET;
    }
  }
  // Reached for a specific host, or for a wildcard when no IPv6 socket could be created.
  if (fd < 0) fd = socket(*family, socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Os(errno, context);
  if (socktype == SOCK_STREAM) {
    int one = 1;
    // Has to be set before bind to count; it lets a restarted listener bind while old connections
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local.sa), local.len) < 0) {
    // The status is built before close, which may change errno.
    Status st = Status::Os(errno, context);
    close(fd);
    return st;
  }
  return fd;
}

InetAddr ForFamily(const InetAddr& a, int family) {
  // Only an IPv4 address meant for an IPv6 socket needs rewriting; every other combination is
  // returned as it is.
  if (family != AF_INET6 || a.sa.ss_family != AF_INET) return a;
  InetAddr m;
  auto* in4 = reinterpret_cast<const sockaddr_in*>(&a.sa);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&m.sa);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in4->sin_port;
  in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

}  // namespace bm::tap
