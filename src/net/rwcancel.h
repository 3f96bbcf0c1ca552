// Blocking reads and writes on a non-blocking descriptor that another thread
// can cancel.
//
// Netlink listeners block in Read; Cancel writes one byte into a wake-up pipe
// so the pending (and every later) wait returns false and the listener can
// end.  Cancel never closes the watched descriptor: its owner does that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/status.h"

namespace bm::net {

class RWCancel {
 public:
  // Makes `fd` non-blocking and creates the wake-up pipe.  Does not take
  // ownership of `fd`.
  static Result<std::unique_ptr<RWCancel>> New(int fd);
  ~RWCancel();  // closes the pipe
  RWCancel(const RWCancel&) = delete;
  RWCancel& operator=(const RWCancel&) = delete;

  // Wait until the descriptor is readable (writable); false when cancelled
  // or the wait failed.
  bool ReadyRead();
  bool ReadyWrite();

  // One read (write).  When it would block, waits with ReadyRead
  // (ReadyWrite) and tries again; a cancelled wait yields ErrFileClosed.
  Result<size_t> Read(void* buf, size_t len);
  Result<size_t> Write(const void* buf, size_t len);

  // Wakes every current and future wait.  Safe from any thread.
  Status Cancel();

  int fd() const { return fd_; }

 private:
  RWCancel(int fd, int r, int w) : fd_(fd), closing_reader_(r), closing_writer_(w) {}
  bool Ready(short events);

  const int fd_;
  const int closing_reader_;
  const int closing_writer_;
};

// True for EAGAIN/EWOULDBLOCK and EINTR.
bool RetryAfterError(int err);
bool RetryAfterError(const Status& s);

// "file already closed" (code kClosed).
Status ErrFileClosed();

}  // namespace bm::net
