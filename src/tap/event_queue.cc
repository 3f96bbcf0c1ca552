/*
 * Passes events from producers to a reader through a deque guarded by one mutex. A single
 * condition variable serves both those waiting for room and those waiting for an event, so each
 * change wakes all of them and each rechecks its own condition. Closing only sets a flag: later
 * puts fail, while the getters still hand out what is queued.
 */
#include "tap/event_queue.h"

#include <chrono>

namespace bm::tap {

bool EventQueue::Put(Event e, const std::atomic<bool>* abandon) {
  std::unique_lock<std::mutex> l(mu_);
  while (!closed_ && q_.size() >= capacity_) {
    if (abandon != nullptr && abandon->load()) return false;
    // Waits in slices of 50 ms because setting `abandon` need not notify cv_; the flag is polled
    // between slices.
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  if (closed_) return false;
  q_.push_back(e);
  cv_.notify_all();
  return true;
}

bool EventQueue::TryPut(Event e) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || q_.size() >= capacity_) return false;
  q_.push_back(e);
  cv_.notify_all();
  return true;
}

std::optional<Event> EventQueue::Get() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !q_.empty() || closed_; });
  // Empty here means closed as well; events queued before Close come out first.
  if (q_.empty()) return std::nullopt;
  Event e = q_.front();
  q_.pop_front();
  cv_.notify_all();
  return e;
}

std::optional<Event> EventQueue::GetFor(int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                    [&] { return !q_.empty() || closed_; }))
    return std::nullopt;
  if (q_.empty()) return std::nullopt;
  Event e = q_.front();
  q_.pop_front();
  cv_.notify_all();
  return e;
}

void EventQueue::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool EventQueue::closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

}  // namespace bm::tap
