/*
 * Carries the first stop reason from the thread that posts it to the one blocked in Wait. Signals
 * take a detour: the handler writes a 1 to a pipe, and a thread reads it and calls Post, which
 * takes a mutex and so cannot run in a handler.
 */
#include "modes/stop_event.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bm {

void StopEvent::Post(Why why, int code) {
  std::lock_guard<std::mutex> l(mu_);
  if (why_ != Why::kNone) return;
  why_ = why;
  code_ = code;
  cv_.notify_all();
}

StopEvent::Why StopEvent::Wait(int* code) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return why_ != Why::kNone; });
  *code = code_;
  return why_;
}

namespace {

int g_signal_pipe_w = -1;

void OnStopSignal(int) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  char b = 1;
  ssize_t ignored = write(g_signal_pipe_w, &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

SignalRoute::SignalRoute(StopEvent* stop) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_signal_pipe_w = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGINT, &sa, &old_int_);
  thread_ = std::thread([this, stop] {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char b;
      if (read(pipe_[0], &b, 1) != 1) continue;
      if (b == 0) return;  // destruction
      stop->Post(StopEvent::Why::kSignal);
    }
  });
}

SignalRoute::~SignalRoute() {
  if (!thread_.joinable()) return;
  // Handlers go first, so that later signals no longer write to the pipe being closed.
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGINT, &old_int_, nullptr);
  char zero = 0;
  // A full pipe refuses the zero byte; draining makes room for it.
  while (write(pipe_[1], &zero, 1) < 0 && errno == EAGAIN) {
    char drain[64];
    ssize_t ignored = read(pipe_[0], drain, sizeof(drain));
    (void)ignored;
  }
  thread_.join();
  g_signal_pipe_w = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace bm
