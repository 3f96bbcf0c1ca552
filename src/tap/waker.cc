/*
 * Pairs every wait with a pipe: poll watches the caller's descriptor and the pipe's read end
 * together, and Wake writes one byte that nothing drains, so the pipe stays readable and later
 * waits return at once too.
 */
#include "tap/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace bm::tap {

Waker::Waker() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    r_ = p[0];
    w_ = p[1];
  }
}

Waker::~Waker() {
  if (r_ >= 0) close(r_);
  if (w_ >= 0) close(w_);
}

bool Waker::WaitReadable(int fd) { return WaitReadableFor(fd, -1) == Wait::kReady; }

Waker::Wait Waker::WaitReadableFor(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of timing out early.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {r_, POLLIN, 0}};
    int n = poll(fds, 2, left);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wait::kWoken;
    }
    // Checked before the descriptor, so a wake wins even when data is ready.
    if (fds[1].revents != 0) return Wait::kWoken;
    if (fds[0].revents != 0) return Wait::kReady;
    if (n == 0 && timeout_ms >= 0) return Wait::kTimeout;
  }
}

void Waker::Wake() {
  const char b = 0;
  while (write(w_, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace bm::tap
