// Listening and connecting for the socket backend's networks: "tcp",
// "unix" (stream), "unixgram" (datagram) and "unixpacket" (sequenced
// packets).
//
// Unix socket files are created owner-only: the mode is set on the socket
// before it is bound (the process umask is left alone, so other threads are
// not affected), and no connection can reach the file before that.  A socket
// file that nobody serves any more, left by a process that died, is
// replaced; a served one, or a path that is not a socket, is never touched.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "common/status.h"

namespace bm::tap {

struct SockNetwork {
  std::string name;  // "tcp", "unix", "unixgram", "unixpacket"
  int type = 0;      // SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET

  bool is_unix() const { return name != "tcp"; }
  // Connection-oriented: there is something to accept.
  bool accepts() const { return type != SOCK_DGRAM; }
};

// Fails with "unknown network <name>" for anything else.
Result<SockNetwork> ParseSockNetwork(const std::string& name);

// A listening socket (a bound one for "unixgram").
struct SockListener {
  int fd = -1;
  std::string path;  // Unix networks: the socket file
  dev_t dev = 0;     // identity of that file, so that only our own is removed
  ino_t ino = 0;
  bool loopback = true;  // "tcp": bound to a loopback address only

  // Removes the socket file if it is still the one made here.
  void RemoveFile() const;
};

// Listens on `addr` ("host:port" for "tcp", a path otherwise).  The
// listening descriptor is non-blocking.
Result<SockListener> SockListen(const SockNetwork& net, const std::string& addr);

// Connects to `addr`.  A "unixgram" socket is first given an automatic
// abstract name, so that the program at the other end can answer it.
Result<int> SockDial(const SockNetwork& net, const std::string& addr);

// The text of a peer's address for log lines: "1.2.3.4:5", a socket path,
// "@name" for an abstract name; an unnamed Unix peer of a connected socket
// `fd` is shown by its process ("pid 123"), otherwise as "unnamed".
std::string SockAddrText(const sockaddr_storage& sa, socklen_t len, int fd = -1);

}  // namespace bm::tap
