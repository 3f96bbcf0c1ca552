// "host:port" addresses of the socket backends that use IP (udpsock,
// tcpsock): resolving them and binding a socket to one.
#pragma once

#include <sys/socket.h>

#include <string>

#include "common/status.h"

namespace bm::tap {

struct InetAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool wildcard_host = false;  // "" or ":port": any local address

  // "1.2.3.4:5", "[fd00::1]:5".
  std::string ToString() const;
  // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  bool IsLoopback() const;
};

// Resolves "host:port" (host may be empty) for sockets of `socktype`
// (SOCK_DGRAM, SOCK_STREAM).  A name with an IPv4 address resolves to that
// address.
Result<InetAddr> ResolveInetAddr(const std::string& text, int socktype);

// A socket of `socktype` bound to `local`.  A wildcard host binds one
// dual-stack IPv6 socket for both families when the system has IPv6.
// *family receives the socket's family; `context` prefixes errors.
// Stream sockets get SO_REUSEADDR, as listeners usually do.
Result<int> BindInet(const InetAddr& local, int socktype, int* family, const std::string& context);

// `a` in the form a socket of `family` sends to: IPv4 destinations become
// IPv4-mapped addresses on an IPv6 socket.
InetAddr ForFamily(const InetAddr& a, int family);

}  // namespace bm::tap
