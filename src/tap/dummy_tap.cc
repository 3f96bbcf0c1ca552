// The backend without an interface: used by the super node's engines and by
// edges without a local network.

#include <condition_variable>
#include <mutex>

#include "tap/tap.h"

namespace bm::tap {

namespace {

class DummyTap final : public Device {
 public:
  explicit DummyTap(std::string name) : name_(std::move(name)), events_(32) {
    events_.TryPut(EventUp);
  }

  Status Close() override {
    events_.TryPut(EventDown);
    // The queue is closed as well, so the engine's event reader ends instead
    // of waiting forever on a backend that will never report again.
    events_.Close();
    std::lock_guard<std::mutex> l(mu_);
    stop_signals_++;
    cv_.notify_all();
    return Status::OK();
  }
  EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return name_; }

  Result<size_t> Read(std::span<uint8_t>, size_t) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stop_signals_ > 0; });
    // Each Close releases one reader and the signal stays consumed, like a
    // token taken from a channel; Close is only called once in practice.
    stop_signals_--;
    return Status::Closed("Device stopped");
  }

  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    return buf.size() > offset ? buf.size() - offset : 0;
  }

 private:
  const std::string name_;
  EventQueue events_;
  std::mutex mu_;
  std::condition_variable cv_;
  int stop_signals_ = 0;
};

}  // namespace

std::unique_ptr<Device> NewDummyTap(const std::string& name) {
  return std::make_unique<DummyTap>(name);
}

}  // namespace bm::tap
