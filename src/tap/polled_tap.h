// Common part of the light backends that wait on plain descriptors (fd,
// stdio, udpsock): the event queue that reports Up at once and Down on
// Close, the waker that releases a blocked reader, and the lock that keeps
// every call off a descriptor number once it was released.
#pragma once

#include <atomic>
#include <string>

#include "common/mutex.h"
#include "tap/device.h"
#include "tap/event_queue.h"
#include "tap/waker.h"

namespace bm::tap {

class PolledTap : public Device {
 public:
  // Derived destructors must call Close() themselves: CloseDescriptors is
  // theirs and is gone by the time this destructor runs.
  ~PolledTap() override = default;

  // Reports Down, wakes a blocked reader, closes the descriptors under the
  // exclusive side of io_mu_ and closes the event queue.  Only the first
  // call does anything.
  Status Close() final {
    if (closed_.exchange(true)) return Status::OK();
    events_.TryPut(EventDown);
    waker_.Wake();
    Status st;
    {
      WriterLock l(&io_mu_);
      st = CloseDescriptors();
    }
    events_.Close();
    return st;
  }
  EventQueue* Events() final { return &events_; }
  Status Flush() final { return Status::OK(); }
  Result<std::string> Name() final { return name_; }

 protected:
  explicit PolledTap(std::string name) : name_(std::move(name)), events_(32) {
    events_.TryPut(EventUp);
  }

  // Releases the backend's descriptors; the first error is returned.
  virtual Status CloseDescriptors() REQUIRES(io_mu_) = 0;

  const std::string name_;
  EventQueue events_;
  Waker waker_;
  std::atomic<bool> closed_{false};
  // Shared by Read and Write, exclusive while the descriptors are closed.
  RWMutex io_mu_;
};

}  // namespace bm::tap
