#include "engine/fork_join.h"

#include <algorithm>
#include <chrono>

#include "common/thread_name.h"
#include "engine/queue.h"

namespace bm {
namespace {

// How long Finish watches for the helpers' last chunks before it sleeps.
// A chunk takes a few microseconds; a sleep costs the caller a wake-up,
// which on a virtual machine whose processor halted when idle can take
// tens of microseconds, and the helper a system call to wake it.
constexpr auto kFinishWatch = std::chrono::microseconds(20);

}  // namespace

ForkJoinPool::ForkJoinPool(int helpers) {
  for (int i = 0; i < helpers; i++) {
    threads_.emplace_back([this] {
      SetThreadName("bm-burst");
      Routine();
    });
  }
}

ForkJoinPool::~ForkJoinPool() {
  {
    MutexLock l(&mu_);
    stop_ = true;
  }
  work_cv_.SignalAll();
  for (std::thread& t : threads_) t.join();
}

void ForkJoinPool::Work(Task* t) {
  for (;;) {
    size_t from = t->next.fetch_add(t->chunk, std::memory_order_relaxed);
    if (from >= t->n) return;
    size_t to = std::min(t->n, from + t->chunk);
    for (size_t i = from; i < to; i++) t->call(t->fn, i);
  }
}

void ForkJoinPool::Post(Task* t) {
  const size_t chunks = (t->n + t->chunk - 1) / t->chunk;
  int wake = 0;
  {
    MutexLock l(&mu_);
    // Oldest first: a caller that keeps several batches going (a pipeline)
    // finishes them in the order it started them.
    Task** end = &tasks_;
    while (*end != nullptr) end = &(*end)->link;
    t->link = nullptr;
    *end = t;
    t->listed = true;
    // The caller takes one chunk; wake no more helpers than there are
    // chunks besides.
    wake = static_cast<int>(std::min<size_t>(chunks - 1, static_cast<size_t>(idle_)));
  }
  for (int i = 0; i < wake; i++) work_cv_.Signal();
}

void ForkJoinPool::Finish(Batch* b) {
  Task* t = &b->task_;
  Work(t);
  if (!t->listed) return;
  mu_.Lock();
  for (Task** p = &tasks_; *p != nullptr; p = &(*p)->link) {
    if (*p == t) {
      *p = t->link;
      break;
    }
  }
  t->listed = false;
  // Unlisted: no helper joins any more; those that did finish their chunk,
  // most often within a few microseconds.  A helper leaves under mu_, so
  // it is watched for without holding it.
  const bool busy = t->active.load(std::memory_order_relaxed) > 0;
  mu_.Unlock();
  if (!busy ||
      SpinUntil([t] { return t->active.load(std::memory_order_acquire) == 0; }, kFinishWatch)) {
    return;
  }
  MutexLock l(&mu_);
  while (t->active.load(std::memory_order_relaxed) > 0) done_cv_.Wait(&mu_);
}

ForkJoinPool::Task* ForkJoinPool::FindTaskLocked() {
  for (Task* t = tasks_; t != nullptr; t = t->link) {
    if (t->next.load(std::memory_order_relaxed) < t->n) return t;
  }
  return nullptr;
}

void ForkJoinPool::Routine() {
  mu_.Lock();
  for (;;) {
    Task* t = nullptr;
    while (!stop_ && (t = FindTaskLocked()) == nullptr) {
      idle_++;
      work_cv_.Wait(&mu_);
      idle_--;
    }
    if (stop_) break;
    t->active.fetch_add(1, std::memory_order_relaxed);
    mu_.Unlock();
    Work(t);
    mu_.Lock();
    if (t->active.fetch_sub(1, std::memory_order_release) == 1) done_cv_.SignalAll();
  }
  mu_.Unlock();
}

}  // namespace bm
