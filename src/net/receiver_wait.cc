#include "net/receiver_wait.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"

namespace bm::net {

ReceiverWait::ReceiverWait(int64_t window_nanos)
    : window_nanos_(window_nanos), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ReceiverWait::~ReceiverWait() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void ReceiverWait::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

bool ReceiverWait::NoteSend(int64_t now, SendHint hint) {
  const int64_t prev = last_send_.load(std::memory_order_relaxed);
  if (now - prev >= kSendStampGrainNanos) last_send_.store(now, std::memory_order_relaxed);
  if (hint != SendHint::kReplyExpected || window_nanos_ <= 0 || now - prev < kIdleGapNanos) {
    return false;
  }
  // Ordered against the receiver's going to sleep: either it sees the new
  // deadline, or this sees it asleep and wakes it.
  spin_until_.store(now + window_nanos_, std::memory_order_seq_cst);
  if (state_.exchange(kAwake, std::memory_order_seq_cst) == kAsleep) Wake();
  return true;
}

void ReceiverWait::Wait(int fd) {
  if (Armed(MonoNanos())) {
    // Polling, but a thread woken onto this processor runs first: the
    // kernel places a thread woken by a datagram this thread sent (the
    // next hop's receiver, on the same host) on this processor, expecting
    // this one to sleep.
    sched_yield();
    return;
  }
  state_.store(kAsleep, std::memory_order_seq_cst);
  if (MonoNanos() < spin_until_.load(std::memory_order_seq_cst)) {
    // Armed meanwhile; a wake-up written now is drained by the next sleep.
    state_.store(kAwake, std::memory_order_relaxed);
    return;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
  while (poll(p, count, -1) < 0 && errno == EINTR) {
  }
  state_.store(kAwake, std::memory_order_seq_cst);
  if (count == 2 && (p[1].revents & POLLIN) != 0) {
    uint64_t v;
    (void)!read(wake_fd_, &v, sizeof(v));
  }
}

}  // namespace bm::net
