/*
 * Sends one state datagram to the socket named in the environment, closing the descriptor on each
 * path once it is open.
 */
#include "common/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bm {

Result<bool> SdNotify(bool unset_environment, const std::string& state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  std::string path = env ? env : "";
  if (unset_environment && unsetenv("NOTIFY_SOCKET") != 0) {
    return Status::Os(errno, "unsetenv NOTIFY_SOCKET");
  }
  if (path.empty()) return false;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Status::Invalid("dial unixgram " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts the name's own bytes: "@abc" gives offset + 4, since a trailing zero would
  // become part of an abstract name, while "/run/x" gives offset + 6 + 1 for its terminator.
  socklen_t len = offsetof(sockaddr_un, sun_path) + path.size();
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace, no terminator
  } else {
    len += 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Os(errno, "dial unixgram " + path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Status s = Status::Os(errno, "dial unixgram " + path);
    close(fd);
    return s;
  }
  ssize_t n = send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  // The Status captures errno before close can overwrite it.
  Status s = n < 0 ? Status::Os(errno, "write unixgram " + path) : Status::OK();
  close(fd);
  if (!s.ok()) return s;
  return true;
}

}  // namespace bm
