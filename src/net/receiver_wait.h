// How one socket's receiver waits, and when a send keeps it awake.
//
// A receiver that finds its socket empty sleeps in poll() on the socket and
// an eventfd.  A send that expects a quick answer (SendHint::kReplyExpected)
// and comes after a quiet period on the socket (no send for kIdleGapNanos)
// arms the receiver for the reply window: a sleeping receiver is woken at
// once, so that its wake-up overlaps the datagram's trip, and it keeps
// polling the socket without sleeping until the window ends.  The answer
// then finds it awake.
//
// Every send counts as traffic, whatever its hint: under continuous
// traffic nothing is armed and no system call is added.  A send that
// expects nothing (a handshake message, a keepalive, an answer to what
// just arrived) never arms: the receiver would spin for an answer that is
// not coming.
//
// Thread safety: NoteSend may be called from any number of sending threads
// while one receiver calls Wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/bind.h"

namespace bm::net {

class ReceiverWait {
 public:
  // Sends on one socket this long after its previous one do not arm its
  // receiver: traffic is flowing and the receiver has work anyway.
  static constexpr int64_t kIdleGapNanos = 1'000'000;
  // The time of the previous send is only rewritten when it moved by more
  // than this, so that senders on several threads do not write one cache
  // line for every packet.
  static constexpr int64_t kSendStampGrainNanos = 50'000;

  // `window_nanos`: how long an armed receiver polls; 0 never arms.
  explicit ReceiverWait(int64_t window_nanos);
  ~ReceiverWait();
  ReceiverWait(const ReceiverWait&) = delete;
  ReceiverWait& operator=(const ReceiverWait&) = delete;

  // Called after every successful send on the socket, at monotonic time
  // `now` (MonoNanos).  True when it armed the receiver.
  bool NoteSend(int64_t now, SendHint hint);

  // Whether the receiver polls without sleeping at time `now`.
  bool Armed(int64_t now) const { return now < spin_until_.load(std::memory_order_relaxed); }

  // Called by the receiver when socket `fd` had nothing to read.  While
  // armed it yields the processor once and returns; otherwise it sleeps
  // until `fd` is readable, the receiver is armed or Wake is called.  The
  // caller reads again either way (and checks for closing).
  void Wait(int fd);

  // Ends a sleep in Wait (and the next one, if none is in progress).
  void Wake();

 private:
  enum : int { kAwake = 0, kAsleep = 1 };
  const int64_t window_nanos_;
  int wake_fd_ = -1;  // eventfd; -1 when the kernel gave none
  std::atomic<int> state_{kAwake};
  std::atomic<int64_t> spin_until_{0};
  std::atomic<int64_t> last_send_{INT64_MIN / 2};
};

}  // namespace bm::net
