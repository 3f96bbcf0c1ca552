// A bounded, closable queue of interface events.
//
// Every backend owns one.  Its watcher threads (or its constructor) Put events;
// the engine's event reader calls Get in a loop until it returns nothing, which
// happens once the backend has closed the queue and every queued event was
// taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace bm::tap {

// A set of event bits; the values put into a queue are single bits.
using Event = int;
constexpr Event EventUp = 1;         // the interface is up
constexpr Event EventDown = 2;       // the interface is down
constexpr Event EventMTUUpdate = 4;  // the MTU changed: ask MTU() again

class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Waits while the queue is full.  Returns false (dropping the event) when
  // the queue is closed, or when `abandon` becomes true while waiting: a
  // watcher thread passes its shutdown flag so that a reader that stopped
  // reading can never hold up the backend's Close.
  bool Put(Event e, const std::atomic<bool>* abandon = nullptr);

  // Queues without waiting; false when full or closed.
  bool TryPut(Event e);

  // Waits for the next event.  Returns nothing once the queue is closed and
  // empty.
  std::optional<Event> Get();

  // Like Get, but gives up after `timeout_ms` milliseconds.
  std::optional<Event> GetFor(int timeout_ms);

  // After Close, Put fails and Get drains what is left.  Idempotent.
  void Close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t capacity_;
  std::deque<Event> q_;
  bool closed_ = false;
};

}  // namespace bm::tap
