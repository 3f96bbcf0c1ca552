#include "tap/sock_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tap/inet_addr.h"

namespace bm::tap {

Result<SockNetwork> ParseSockNetwork(const std::string& name) {
  if (name == "tcp" || name == "unix") return SockNetwork{name, SOCK_STREAM};
  if (name == "unixgram") return SockNetwork{name, SOCK_DGRAM};
  if (name == "unixpacket") return SockNetwork{name, SOCK_SEQPACKET};
  return Status::Invalid("unknown network " + name);
}

namespace {

Result<sockaddr_un> UnixAddr(const std::string& path, const std::string& context) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sun_path))
    return Status::Invalid(context + ": invalid socket path (empty or longer than " +
                           std::to_string(sizeof(a.sun_path) - 1) + " bytes)");
  if (path.find('\0') != std::string::npos)
    return Status::Invalid(context + ": invalid socket path");
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Binds a new owner-only socket of `type` to `a`.  Returns the descriptor
// or -errno.
int BindOwnerOnly(int type, const sockaddr_un& a) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  // The file takes the socket's mode (less the umask) when it is bound.
  if (fchmod(fd, 0600) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

// Whether a socket is still bound at `a`.  The probe has another type than
// the socket being served, so the kernel answers "wrong type" for a live
// socket instead of connecting to it: a real connection would be accepted
// by the program there (another node would take it for its newest client).
// Only a refused connection proves that the file is stale.
bool Served(int type, const sockaddr_un& a) {
  int probe_type = type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
  int fd = socket(AF_UNIX, probe_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 && errno == ECONNREFUSED;
  close(fd);
  return !refused;
}

Result<SockListener> ListenUnix(const SockNetwork& net, const std::string& path) {
  const std::string context = "listen " + net.name + " " + path;
  Result<sockaddr_un> a = UnixAddr(path, context);
  if (!a.ok()) return a.status();
  int fd = BindOwnerOnly(net.type, *a);
  if (fd == -EADDRINUSE) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !Served(net.type, *a)) {
      unlink(path.c_str());
      fd = BindOwnerOnly(net.type, *a);
    }
  }
  if (fd < 0) return Status::Os(-fd, context);
  SockListener l;
  l.fd = fd;
  l.path = path;
  struct stat st;
  Status err;
  if (lstat(path.c_str(), &st) != 0) {
    err = Status::Os(errno, context);
  } else if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0600) != 0) {
    // A system that ignores the socket's own mode: close the gap before
    // anything can be accepted.
    err = Status::Os(errno, context + ": chmod");
  }
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  if (err.ok() && net.accepts() && listen(fd, SOMAXCONN) != 0) err = Status::Os(errno, context);
  if (!err.ok()) {
    l.RemoveFile();
    close(fd);
    return err;
  }
  return l;
}

Result<SockListener> ListenTCP(const std::string& addr) {
  const std::string context = "listen tcp " + addr;
  Result<InetAddr> a = ResolveInetAddr(addr, SOCK_STREAM);
  if (!a.ok()) return a.status();
  int family = 0;
  Result<int> fd = BindInet(*a, SOCK_STREAM, &family, context);
  if (!fd.ok()) return fd.status();
  if (listen(*fd, SOMAXCONN) != 0 || fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK) != 0) {
    Status st = Status::Os(errno, context);
    close(*fd);
    return st;
  }
  SockListener l;
  l.fd = *fd;
  l.loopback = !a->wildcard_host && a->IsLoopback();
  return l;
}

}  // namespace

void SockListener::RemoveFile() const {
  if (path.empty()) return;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
}

Result<SockListener> SockListen(const SockNetwork& net, const std::string& addr) {
  if (net.is_unix()) return ListenUnix(net, addr);
  return ListenTCP(addr);
}

Result<int> SockDial(const SockNetwork& net, const std::string& addr) {
  const std::string context = "dial " + net.name + " " + addr;
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_UNIX;
  if (net.is_unix()) {
    Result<sockaddr_un> a = UnixAddr(addr, context);
    if (!a.ok()) return a.status();
    std::memcpy(&sa, &*a, sizeof(*a));
    len = sizeof(*a);
  } else {
    Result<InetAddr> a = ResolveInetAddr(addr, SOCK_STREAM);
    if (!a.ok()) return a.status();
    sa = a->sa;
    len = a->len;
    family = sa.ss_family;
  }
  int fd = socket(family, net.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Os(errno, context);
  int rc = 0;
  if (net.type == SOCK_DGRAM) {
    // Binding with only the family asks for an automatic abstract name.
    sa_family_t f = AF_UNIX;
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&f), sizeof(f));
  }
  if (rc == 0) {
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    Status st = Status::Os(errno, context);
    close(fd);
    return st;
  }
  return fd;
}

std::string SockAddrText(const sockaddr_storage& sa, socklen_t len, int fd) {
  if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
    InetAddr a;
    a.sa = sa;
    a.len = len;
    return a.ToString();
  }
  const auto* un = reinterpret_cast<const sockaddr_un*>(&sa);
  const size_t off = offsetof(sockaddr_un, sun_path);
  if (sa.ss_family == AF_UNIX && len > off) {
    size_t n = std::min<size_t>(len - off, sizeof(un->sun_path));
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  if (fd >= 0) {
    ucred cred{};
    socklen_t cl = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.pid > 0)
      return "pid " + std::to_string(cred.pid);
  }
  return "unnamed";
}

}  // namespace bm::tap
