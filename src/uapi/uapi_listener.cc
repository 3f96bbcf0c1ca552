/*
 * Opens the node's control socket and hands out its connections one at a time. UAPIOpen or
 * ParseUAPIFd yields a descriptor, and UAPIListener::Listen takes it over and starts two threads.
 * AcceptLoop passes connections to Accept through conns_, while WatchLoop stores an error once the
 * socket file is gone; both hand-offs go through mu_ and cv_. Close wakes both threads, joins them
 * and then releases the descriptors, in that order.
 */
#include "uapi/uapi_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace bm {

std::string UAPISocketPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".sock";
}

Result<sockaddr_un> UnixSocketAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` leaves room for the terminating zero, which the copy below includes through its size + 1.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Status::Invalid("socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

namespace {

// Listens on `addr`; returns the descriptor or -errno.
int ListenAt(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The error travels as a negative errno, so a caller tests for < 0 and negates it again. It is
  // saved before close, which may overwrite errno.
  if (fd < 0) return -errno;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 128) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

// A connect that succeeds proves a live listener. A socket file left by an ended process refuses
// it, although bind fails in the same way for both.
bool SomeoneServes(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<int> UAPIOpen(const std::string& dir, const std::string& name) {
  // Missing directories are made with mode 755 (less the process mask);
  // existing ones keep the mode their owner gave them.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::Os(errno, "mkdir " + part);
  }
  struct stat dst;
  // mkdir also reports EEXIST for a plain file, so the type is tested separately. An empty `dir`
  // skips the loop and fails here.
  if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return Status::Error("not a directory: " + dir);
  std::string path = UAPISocketPath(dir, name);
  auto addr = UnixSocketAddr(path);
  if (!addr.ok()) return addr.status();

  // bind creates the socket file with the permissions the mask leaves, so the mask must be set
  // before ListenAt. It belongs to the whole process, so each return from here on restores it
  // first.
  mode_t old = umask(077);
  int fd = ListenAt(*addr);
  if (fd < 0) {
    if (SomeoneServes(*addr)) {
      umask(old);
      return Status::AlreadyExists("unix socket in use");
    }
    // Stale file: nobody answers on it.
    unlink(path.c_str());
    fd = ListenAt(*addr);
  }
  umask(old);
  if (fd < 0) return Status::Os(-fd, "listen unix " + path);
  return fd;
}

Result<int> ParseUAPIFd(const std::string& text) {
  // Ten digits at most keep stoull from overflowing. The two limits below then differ:
  // "4294967296" is out of range for 32 bits, while "2147483648" fits those but not an int
  // descriptor.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return Status::Invalid("strconv.ParseUint: parsing \"" + text + "\": invalid syntax");
  }
  unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull)
    return Status::Invalid("strconv.ParseUint: parsing \"" + text + "\": value out of range");
  if (v > 0x7FFFFFFF) return Status::Invalid("bad file descriptor " + text);
  return static_cast<int>(v);
}

Result<std::unique_ptr<UAPIListener>> UAPIListener::Listen(const std::string& path, int fd) {
  // Non-blocking, because WatchLoop drains events by reading until read fails; a blocking
  // descriptor would hang there.
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    int err = errno;
    close(fd);
    return Status::Os(err, "inotify_init");
  }
  // Removing a file's name changes its link count, which inotify reports as IN_ATTRIB even while
  // the inode is still held open. IN_DELETE_SELF alone would come too late in that case.
  if (inotify_add_watch(in, path.c_str(), IN_ATTRIB | IN_DELETE | IN_DELETE_SELF) < 0) {
    int err = errno;
    close(in);
    close(fd);
    return Status::Os(err, "inotify watch " + path);
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    int err = errno;
    close(in);
    close(fd);
    return Status::Os(err, "pipe");
  }
  std::unique_ptr<UAPIListener> l(new UAPIListener(path, fd, in, p[0], p[1]));
  // The threads use a raw pointer to the object, which stays valid because the destructor calls
  // Close and Close joins them.
  l->accept_thread_ = std::thread([raw = l.get()] { raw->AcceptLoop(); });
  l->watch_thread_ = std::thread([raw = l.get()] { raw->WatchLoop(); });
  return l;
}

UAPIListener::UAPIListener(std::string path, int fd, int inotify_fd, int cancel_r, int cancel_w)
    : path_(std::move(path)),
      fd_(fd),
      inotify_fd_(inotify_fd),
      cancel_r_(cancel_r),
      cancel_w_(cancel_w) {}

UAPIListener::~UAPIListener() { Close().IgnoreError(); }

// Keeps the first error and drops later ones, since those tend to follow from it. err_ is not
// cleared again, so once the queue is empty each further Accept returns the same error.
void UAPIListener::PutError(Status st) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_.ok()) err_ = std::move(st);
  cv_.notify_all();
}

void UAPIListener::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_r_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PutError(Status::Os(errno, "poll"));
      return;
    }
    if (fds[1].revents) return;  // closed
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      PutError(Status::Os(errno, "accept unix " + path_));
      return;
    }
    // Connections are served with blocking reads.
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
    std::unique_lock<std::mutex> l(mu_);
    // Capacity one: wait until the previous connection has been taken.
    cv_.wait(l, [&] { return conns_.empty() || closed_; });
    if (closed_) {
      close(c);
      return;
    }
    conns_.push_back(c);
    cv_.notify_all();
  }
}

void UAPIListener::WatchLoop() {
  char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    struct stat st;
    // Tested before each wait, so a file that vanished before the first poll is noticed without an
    // event.
    if (lstat(path_.c_str(), &st) != 0) {
      PutError(Status::Os(errno, "lstat " + path_));
      return;
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {cancel_r_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      PutError(Status::Os(errno, "poll"));
      return;
    }
    if (fds[1].revents) {
      PutError(Status::Closed("use of closed file"));
      return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      PutError(Status::Closed("inotify descriptor failed"));
      return;
    }
    // Drain the events; the loop re-tests the file itself.
    while (read(inotify_fd_, buf, sizeof(buf)) > 0) {
    }
  }
}

Result<int> UAPIListener::Accept() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !conns_.empty() || !err_.ok() || closed_; });
  // A waiting connection is delivered before a stored error, so a client already accepted is still
  // served.
  if (!conns_.empty()) {
    int c = conns_.front();
    conns_.pop_front();
    cv_.notify_all();
    return c;
  }
  if (!err_.ok()) return err_;
  return Status::Closed("use of closed network connection");
}

Status UAPIListener::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second call returns at once, even while the first is still joining the threads.
    if (closed_) return Status::OK();
    closed_ = true;
    cv_.notify_all();
  }
  Status first;
  // One zero byte on the cancellation pipe wakes both tasks (neither reads
  // it); descriptors are closed only after both have ended so that no
  // number is reused under them.
  char zero = 0;
  if (write(cancel_w_, &zero, 1) != 1 && first.ok()) first = Status::Os(errno, "write cancel pipe");
  if (watch_thread_.joinable()) watch_thread_.join();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (close(inotify_fd_) != 0 && first.ok()) first = Status::Os(errno, "close inotify");
  close(cancel_r_);
  close(cancel_w_);
  // Remove the file only when this socket is bound to it (an inherited
  // socket may be bound elsewhere).
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  // Runs after WatchLoop has ended, so removing the file is not reported as an error. `addr`
  // starts zeroed, which keeps sun_path terminated for the compare.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && path_ == addr.sun_path) {
    unlink(path_.c_str());
  }
  if (close(fd_) != 0 && first.ok()) first = Status::Os(errno, "close listener");
  std::lock_guard<std::mutex> l(mu_);
  // A connection still queued was never given to a caller, so it is closed here.
  for (int c : conns_) close(c);
  conns_.clear();
  return first;
}

}  // namespace bm
