// Lets Close release a thread blocked waiting on a descriptor, without
// changing the descriptor's own flags (it may be an inherited or a terminal
// descriptor shared with other processes).
#pragma once

#include "common/status.h"

namespace bm::tap {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return r_ >= 0; }
  // Waits until `fd` is readable (or hung up).  False once Wake was called.
  bool WaitReadable(int fd);

  enum class Wait { kReady, kTimeout, kWoken };
  // Like WaitReadable, but gives up after `timeout_ms` milliseconds.  With
  // `fd` -1 it is a sleep that Wake cuts short.
  Wait WaitReadableFor(int fd, int timeout_ms);

  // Releases every current and future wait.
  void Wake();

 private:
  int r_ = -1;
  int w_ = -1;
};

}  // namespace bm::tap
