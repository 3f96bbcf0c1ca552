// ForkJoinPool: a batch of independent jobs shared between the thread that
// holds it and a few helper threads.
//
// The packet paths seal or open a burst (a TCP super-frame cut into frames,
// a joined run of datagrams) on the thread that read it, so that a quiet
// link pays for no hand-off.  One thread's cipher speed would then cap one
// flow; Run lets idle helpers take chunks of the burst while the caller
// works through it too.  The caller never waits for a helper to wake up:
// it claims chunks itself, and waits only for chunks a helper has already
// taken, so a burst is never slower than on the caller alone (apart from
// the cost of the wake-up call).  It watches for such a chunk's end a few
// microseconds before it sleeps on it: where an idle processor halts, a
// sleep costs far more than a chunk.
//
// Start and Finish split Run in two, so that the caller can do other work
// (deliver the previous burst) while the helpers start on the next one.
//
// Thread-safe; any number of threads may Run at once (helpers serve them in
// turn).  The jobs of one batch must not depend on each other.  Waking a
// sleeping helper costs one system call per batch and helper.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace bm {

class ForkJoinPool {
 private:
  struct Task {
    void (*call)(void*, size_t) = nullptr;
    void* fn = nullptr;
    size_t n = 0;
    size_t chunk = 1;
    std::atomic<size_t> next{0};  // first job not yet claimed
    // Helpers working on it; changed and read under the pool's mu_.
    std::atomic<int> active{0};
    Task* link = nullptr;  // guarded by the pool's mu_
    bool listed = false;   // on the pool's list (only the owner reads it)
  };

 public:
  // A batch started and not yet finished.  Owned by the thread that
  // started it, or by one that a lock orders after it (Start and Finish
  // must not overlap); must outlive the batch (Finish before it goes).
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class ForkJoinPool;
    Task task_;
  };

  // Starts `helpers` threads (0: Run works alone).
  explicit ForkJoinPool(int helpers);
  // Ends the helpers; no batch may be in progress.
  ~ForkJoinPool();
  ForkJoinPool(const ForkJoinPool&) = delete;
  ForkJoinPool& operator=(const ForkJoinPool&) = delete;

  int helpers() const { return static_cast<int>(threads_.size()); }

  // Whether a batch of `n` jobs taken `chunk` at a time is offered to the
  // helpers at all; when not, the caller runs every job itself (in Run, or
  // in Finish after Start).
  bool Offers(size_t n, size_t chunk) const {
    return !threads_.empty() && n > (chunk == 0 ? 1 : chunk);
  }

  // Calls fn(i) once for each i in [0, n) and returns when all calls have
  // returned.  Helpers take `chunk` consecutive jobs at a time; a batch of
  // at most one chunk runs on the caller alone.
  template <typename F>
  void Run(size_t n, size_t chunk, F&& fn) {
    if (!Offers(n, chunk)) {
      for (size_t i = 0; i < n; i++) fn(i);
      return;
    }
    Batch b;
    Start(&b, n, chunk, fn);
    Finish(&b);
  }

  // Offers the calls fn(0) .. fn(n - 1) to the helpers and returns at once;
  // Finish(b) runs what they have not taken and waits for the rest.  fn
  // must stay valid until then.  Without helpers, or for at most one chunk,
  // everything runs in Finish.
  template <typename F>
  void Start(Batch* b, size_t n, size_t chunk, F& fn) {
    using Fn = std::remove_reference_t<F>;
    Task& t = b->task_;
    t.call = [](void* f, size_t i) { (*static_cast<Fn*>(f))(i); };
    t.fn = const_cast<void*>(static_cast<const void*>(&fn));
    t.n = n;
    t.chunk = chunk == 0 ? 1 : chunk;
    t.next.store(0, std::memory_order_relaxed);
    t.listed = false;
    if (Offers(n, t.chunk)) Post(&t);
  }
  void Finish(Batch* b) EXCLUDES(mu_);

 private:
  void Post(Task* t) EXCLUDES(mu_);
  // Claims and runs chunks of `t` until none is left.
  static void Work(Task* t);
  Task* FindTaskLocked() REQUIRES(mu_);
  void Routine() EXCLUDES(mu_);

  Mutex mu_;
  CondVar work_cv_;  // helpers wait for a task with work
  CondVar done_cv_;  // callers wait for their task's helpers to leave
  Task* tasks_ GUARDED_BY(mu_) = nullptr;
  int idle_ GUARDED_BY(mu_) = 0;  // helpers asleep on work_cv_
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace bm
