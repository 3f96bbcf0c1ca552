// How a node's start-up code waits for the order to stop: the first of a
// signal (SIGTERM, SIGINT), a failed listener or the engine's own close.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bm {

// The first reason to stop, with the engine's code when it closed itself.
class StopEvent {
 public:
  enum class Why { kNone, kSignal, kUapiError, kEngine, kHttpError };
  // Only the first call counts.
  void Post(Why why, int code = 0);
  // Waits for the first Post; returns its reason and stores its code.
  Why Wait(int* code);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Why why_ = Why::kNone;
  int code_ = 0;
};

// While it lives, SIGTERM and SIGINT post kSignal to `stop` (through a pipe
// and a thread, so nothing unsafe runs in the handler).  The previous
// dispositions come back on destruction.  One at a time per process.
class SignalRoute {
 public:
  explicit SignalRoute(StopEvent* stop);
  ~SignalRoute();
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction old_term_ {
  }, old_int_{};
  std::thread thread_;
};

}  // namespace bm
