#include "tap/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

bool Waker::WaitReadable(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {r_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void Waker::Wake() {
  const char b = 0;
  while (write(w_, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace bm::tap
