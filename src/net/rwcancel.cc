/*
 * Retries I/O on a non-blocking descriptor, sleeping in poll between attempts until the descriptor
 * or a private wake-up pipe has an event. Read and Write try the system call first and wait only
 * when it would block or was interrupted, so after Cancel they can still move data that is ready.
 * The byte Cancel writes is never read back, which keeps the pipe readable and makes every later
 * wait fail.
 */
#include "net/rwcancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace bm::net {

Status ErrFileClosed() { return Status::Closed("file already closed"); }

bool RetryAfterError(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
bool RetryAfterError(const Status& s) {
  return s.code() == Status::Code::kOsError && RetryAfterError(s.os_errno());
}

Result<std::unique_ptr<RWCancel>> RWCancel::New(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Status::Os(errno);
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return Status::Os(errno);
  return std::unique_ptr<RWCancel>(new RWCancel(fd, p[0], p[1]));
}

RWCancel::~RWCancel() {
  close(closing_reader_);
  close(closing_writer_);
}

bool RWCancel::Ready(short events) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {closing_reader_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (RetryAfterError(errno)) continue;
      return false;
    }
    // Checked first, so cancellation wins when both descriptors are ready.
    if (fds[1].revents != 0) return false;
    // POLLERR and POLLHUP count as ready too; the retried call then reports the outcome.
    return fds[0].revents != 0;
  }
}

bool RWCancel::ReadyRead() { return Ready(POLLIN); }
bool RWCancel::ReadyWrite() { return Ready(POLLOUT); }

Result<size_t> RWCancel::Read(void* buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd_, buf, len);
    // Zero, such as end of file on a pipe, is returned as success.
    if (n >= 0) return static_cast<size_t>(n);
    if (!RetryAfterError(errno)) return Status::Os(errno);
    if (!ReadyRead()) return ErrFileClosed();
  }
}

Result<size_t> RWCancel::Write(const void* buf, size_t len) {
  for (;;) {
    ssize_t n = write(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (!RetryAfterError(errno)) return Status::Os(errno);
    if (!ReadyWrite()) return ErrFileClosed();
  }
}

Status RWCancel::Cancel() {
  const char zero = 0;
  for (;;) {
    ssize_t n = write(closing_writer_, &zero, 1);
    if (n == 1) return Status::OK();
    if (n < 0 && errno == EINTR) continue;
    // A full pipe already holds a wake-up byte.
    if (n < 0 && errno == EAGAIN) return Status::OK();
    return Status::Os(errno);
  }
}

}  // namespace bm::net
