// Bounded queues and wait groups used between the engine's threads.
//
// Chan<T> is a bounded multi-producer multi-consumer FIFO with Go-channel
// semantics: Push waits for room, TryPush does not, Pop waits for an item
// and reports false once the queue is closed and empty.  The device-wide
// work queues are a Chan plus a reference count: the queue closes itself
// when the last producer releases its count (see WorkQueue).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "common/mutex.h"

namespace bm {

// Spins briefly until `ready()` holds, so that a consumer that is about to
// get work does not pay for going to sleep and being woken (two system calls
// and a context switch per item on a busy pipeline).  Returns ready().
template <typename F>
inline bool SpinUntil(F ready, std::chrono::nanoseconds spin = std::chrono::microseconds(20)) {
  if (ready()) return true;
  if (spin.count() <= 0) return false;
  auto end = std::chrono::steady_clock::now() + spin;
  for (int i = 0;; i++) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > end) return ready();
  }
}

template <typename T>
class Chan {
 public:
  // `spin`: how long a consumer spins on an empty queue before sleeping
  // (worth it only for queues whose consumer is one dedicated thread).
  explicit Chan(size_t capacity, std::chrono::nanoseconds spin = std::chrono::nanoseconds(0))
      : cap_(capacity), spin_(spin), ring_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room.  Returns false (and drops nothing) if the queue is closed.
  bool Push(T v) EXCLUDES(mu_) {
    mu_.Lock();
    while (size_ == cap_ && !closed_) {
      ++push_waiters_;
      not_full_.Wait(&mu_);
      --push_waiters_;
    }
    if (closed_) {
      mu_.Unlock();
      return false;
    }
    PutLocked(std::move(v));
    bool wake = ShouldWakeLocked();
    mu_.Unlock();
    if (wake) not_empty_.Signal();
    return true;
  }

  // Never waits.  False when full or closed.
  bool TryPush(T v) EXCLUDES(mu_) {
    mu_.Lock();
    if (size_ == cap_ || closed_) {
      mu_.Unlock();
      return false;
    }
    PutLocked(std::move(v));
    bool wake = ShouldWakeLocked();
    mu_.Unlock();
    if (wake) not_empty_.Signal();
    return true;
  }

  // Pushes as many of `items` as there is room for, in order, under one
  // lock and with at most one wake-up: a producer with a batch in hand
  // pays for the batch, not for every item.  Returns how many were taken
  // (0 when closed).
  size_t TryPushBatch(T* items, size_t n) EXCLUDES(mu_) {
    mu_.Lock();
    if (closed_) {
      mu_.Unlock();
      return 0;
    }
    size_t k = 0;
    while (k < n && size_ < cap_) PutLocked(std::move(items[k++]));
    bool wake = k > 0 && ShouldWakeLocked();
    mu_.Unlock();
    if (wake) not_empty_.Signal();
    return k;
  }

  // Whether the queue looks full, without taking the lock (may be stale).
  bool LooksFull() const { return avail_.load(std::memory_order_relaxed) >= cap_; }

  // Waits for an item.  False once closed and drained.
  bool Pop(T* out) EXCLUDES(mu_) {
    SpinUntil([this] { return avail_.load(std::memory_order_relaxed) != 0; }, spin_);
    mu_.Lock();
    while (size_ == 0 && !closed_) {
      ++pop_waiters_;
      not_empty_.Wait(&mu_);
      --pop_waiters_;
    }
    if (size_ == 0) {
      mu_.Unlock();
      return false;
    }
    *out = TakeLocked();
    bool wake = push_waiters_ > 0;
    mu_.Unlock();
    if (wake) not_full_.Signal();
    return true;
  }

  // Pops up to `max` items without waiting for more than the first.  Returns
  // the count (0 once closed and drained).  Lets busy workers take a batch
  // per lock acquisition.
  size_t PopBatch(T* out, size_t max) { return PopBatch(out, max, nullptr); }

  // PopBatch for a pool of consumer threads.  `*busy` is the caller's own
  // flag, false on the first call: a consumer that got items counts as busy
  // until its next call, and producers wake a sleeping consumer only when
  // nobody is busy or the backlog is large, since a busy consumer comes back
  // for more anyway.  Saves a wake-up (system call and context switch) per
  // item when one worker keeps up.
  size_t PopBatch(T* out, size_t max, bool* busy) EXCLUDES(mu_) {
    SpinUntil([this] { return avail_.load(std::memory_order_relaxed) != 0; }, spin_);
    mu_.Lock();
    if (busy && *busy) {
      --busy_;
      *busy = false;
    }
    while (size_ == 0 && !closed_) {
      ++pop_waiters_;
      not_empty_.Wait(&mu_);
      --pop_waiters_;
    }
    size_t n = 0;
    while (n < max && size_ > 0) out[n++] = TakeLocked();
    if (busy && n > 0) {
      ++busy_;
      *busy = true;
    }
    bool wake = push_waiters_ > 0 && n > 0;
    bool more = size_ > 0 && ShouldWakeLocked();
    mu_.Unlock();
    if (wake) not_full_.SignalAll();
    if (more) not_empty_.Signal();
    return n;
  }

  // Never waits.  False when empty.
  bool TryPop(T* out) EXCLUDES(mu_) {
    mu_.Lock();
    if (size_ == 0) {
      mu_.Unlock();
      return false;
    }
    *out = TakeLocked();
    bool wake = push_waiters_ > 0;
    mu_.Unlock();
    if (wake) not_full_.Signal();
    return true;
  }

  // Waits at most `d` for an item.  False on timeout, or once closed and
  // drained.
  bool PopFor(T* out, std::chrono::nanoseconds d) EXCLUDES(mu_) {
    auto end = std::chrono::steady_clock::now() + d;
    MutexLock l(&mu_);
    while (size_ == 0 && !closed_) {
      ++pop_waiters_;
      bool woken = not_empty_.WaitUntil(&mu_, end);
      --pop_waiters_;
      if (!woken && size_ == 0) return false;
    }
    if (size_ == 0) return false;
    *out = TakeLocked();
    // Waking under the lock: rare path, keeps the scoped lock simple.
    if (push_waiters_ > 0) not_full_.Signal();
    return true;
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      closed_ = true;
      avail_.store(1, std::memory_order_relaxed);  // lets spinners through
    }
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return size_;
  }
  size_t Capacity() const { return cap_; }
  bool Closed() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return closed_;
  }

 private:
  bool ShouldWakeLocked() const REQUIRES(mu_) {
    constexpr size_t kBacklogPerBusy = 16;
    return pop_waiters_ > 0 && (busy_ == 0 || size_ > kBacklogPerBusy * busy_);
  }
  void PutLocked(T v) REQUIRES(mu_) {
    ring_[(head_ + size_) % cap_] = std::move(v);
    ++size_;
    avail_.store(size_ | closed_, std::memory_order_relaxed);
  }
  T TakeLocked() REQUIRES(mu_) {
    T v = std::move(ring_[head_]);
    head_ = (head_ + 1) % cap_;
    --size_;
    avail_.store(size_ | closed_, std::memory_order_relaxed);
    return v;
  }

  const size_t cap_;
  const std::chrono::nanoseconds spin_;
  mutable Mutex mu_;
  CondVar not_empty_, not_full_;
  std::vector<T> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  // size_ (or non-zero once closed), readable without the lock.
  std::atomic<size_t> avail_{0};
  int pop_waiters_ GUARDED_BY(mu_) = 0;
  int push_waiters_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;  // pool consumers holding items (PopBatch with `busy`)
  bool closed_ GUARDED_BY(mu_) = false;
};

// A Go-style wait group.
class WaitGroup {
 public:
  void Add(int n) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    count_ += n;
    if (count_ <= 0) cv_.SignalAll();
  }
  void Done() { Add(-1); }
  void Wait() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (count_ > 0) cv_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A device-wide work queue: closes itself when every holder of a count has
// released it, so that workers end only after the last producer is gone.
template <typename T>
class WorkQueue : public Chan<T> {
 public:
  explicit WorkQueue(size_t capacity, std::chrono::nanoseconds spin = std::chrono::nanoseconds(0))
      : Chan<T>(capacity, spin) {}
  void Add(int n) {
    if (refs_.fetch_add(n, std::memory_order_acq_rel) + n == 0) this->Close();
  }
  void Done() { Add(-1); }

 private:
  std::atomic<int> refs_{0};
};

// Signal channel: a token queue whose receiver drains it, so bursts of
// signals collapse into one action.
class SignalChan {
 public:
  explicit SignalChan(size_t capacity) : ch_(capacity) {}
  // Never waits; a full channel already carries a pending signal.
  void Signal() { ch_.TryPush(1); }
  // Waits for a signal.  False once closed.
  bool Wait() {
    int v;
    return ch_.Pop(&v);
  }
  bool TryWait() {
    int v;
    return ch_.TryPop(&v);
  }
  // Waits at most `d` for a signal.  False on timeout or once closed.
  bool WaitFor(std::chrono::nanoseconds d) {
    int v;
    return ch_.PopFor(&v, d);
  }
  bool Closed() const { return ch_.Closed(); }
  void Close() { ch_.Close(); }
  size_t Pending() const { return ch_.Size(); }

 private:
  Chan<int> ch_;
};

}  // namespace bm
