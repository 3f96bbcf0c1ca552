/*
 * Limits packets per source address with token buckets whose tokens are nanoseconds of elapsed
 * time. Allow finds or creates the bucket and charges it, while a background thread removes idle
 * buckets once a second. That thread sleeps without a deadline while the tables are empty, and the
 * insertion that makes them non-empty wakes it. mu_ guards the tables, each entry's own mutex its
 * balance, and cvmu_ the thread's flags.
 */
#include "noise/ratelimiter.h"

#include <chrono>
#include <cstring>

namespace bm {

int64_t Ratelimiter::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void Ratelimiter::Init() {
  // Stops any earlier thread first, so Init can be called again. stop_ must then be reset, or the
  // new thread would exit at once.
  Close();
  {
    WriterLock l(&mu_);
    tableIPv4_.clear();
    tableIPv6_.clear();
  }
  {
    MutexLock l(&cvmu_);
    stop_ = false;
    wake_ = false;
  }
  thread_ = std::thread([this] { Routine(); });
}

void Ratelimiter::Close() {
  if (!thread_.joinable()) return;
  {
    MutexLock l(&cvmu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void Ratelimiter::Wake() {
  {
    MutexLock l(&cvmu_);
    wake_ = true;
  }
  cv_.SignalAll();
}

void Ratelimiter::Routine() {
  MutexLock l(&cvmu_);
  bool ticking = false;
  while (!stop_) {
    if (!ticking) {
      while (!stop_ && !wake_) clock_.WaitUntil(&cv_, &cvmu_, MonoTime::max());
      if (stop_) break;
      wake_ = false;
      ticking = true;
      continue;
    }
    const MonoTime tick = clock_.After(std::chrono::seconds(1));
    // A signal before the deadline only repeats the wait, so Wake cannot bring a cleanup pass
    // forward.
    while (!stop_ && clock_.WaitUntil(&cv_, &cvmu_, tick)) {
    }
    if (stop_) break;
    // Cleared before the pass, so that finding it set afterwards means an entry arrived meanwhile.
    wake_ = false;
    cvmu_.Unlock();
    bool empty = Cleanup();
    cvmu_.Lock();
    // A new entry that arrived during the pass set wake_ again; keep ticking.
    if (empty && !wake_) ticking = false;
  }
}

bool Ratelimiter::Cleanup() {
  int64_t now = Now();
  WriterLock l(&mu_);
  auto idle = [now](Entry* e) {
    // This lock ends when the lambda returns, before erase destroys the entry and its mutex.
    MutexLock el(&e->mu);
    return now - e->lastTime > kIdleTimeout;
  };
  for (auto it = tableIPv4_.begin(); it != tableIPv4_.end();) {
    it = idle(it->second.get()) ? tableIPv4_.erase(it) : std::next(it);
  }
  for (auto it = tableIPv6_.begin(); it != tableIPv6_.end();) {
    it = idle(it->second.get()) ? tableIPv6_.erase(it) : std::next(it);
  }
  return tableIPv4_.empty() && tableIPv6_.empty();
}

size_t Ratelimiter::Size() {
  ReaderLock l(&mu_);
  return tableIPv4_.size() + tableIPv6_.size();
}

bool Ratelimiter::AllowEntry(Entry* e, int64_t now) {
  MutexLock l(&e->mu);
  e->tokens += now - e->lastTime;
  e->lastTime = now;
  if (e->tokens > kMaxTokens) e->tokens = kMaxTokens;
  // The comparison is strict: a balance of exactly kPacketCost is refused. A refused packet costs
  // nothing, so credit keeps building.
  if (e->tokens > kPacketCost) {
    e->tokens -= kPacketCost;
    return true;
  }
  return false;
}

bool Ratelimiter::Allow(const uint8_t* ip, size_t len) {
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool v4;
  uint32_t key4 = 0;
  V6 key6{};
  if (len == 4) {
    // Plain and IPv4-mapped forms of one address share a bucket. The key is only compared, so its
    // byte order does not matter.
    v4 = true;
    memcpy(&key4, ip, 4);
  } else if (len == 16 && memcmp(ip, kV4Mapped, 12) == 0) {
    v4 = true;
    memcpy(&key4, ip + 12, 4);
  } else if (len == 16) {
    // One host usually owns a whole /64, so counting per /128 would give it
    // 2^64 separate buckets.
    v4 = false;
    memcpy(key6.data(), ip, 8);
  } else {
    return false;
  }

  int64_t now = Now();
  {
    ReaderLock l(&mu_);
    Entry* e = nullptr;
    if (v4) {
      auto it = tableIPv4_.find(key4);
      if (it != tableIPv4_.end()) e = it->second.get();
    } else {
      auto it = tableIPv6_.find(key6);
      if (it != tableIPv6_.end()) e = it->second.get();
    }
    // Charged while mu_ is still held, because Cleanup could otherwise free the entry.
    if (e != nullptr) return AllowEntry(e, now);
  }

  // Starts full, less the cost of this packet.
  auto fresh = std::make_unique<Entry>(now, kMaxTokens - kPacketCost);
  bool first;
  {
    WriterLock l(&mu_);
    // Another thread may have inserted the same address meanwhile; then
    // this message is charged to that entry like any other.
    Entry* existing = nullptr;
    if (v4) {
      auto [it, inserted] = tableIPv4_.try_emplace(key4, nullptr);
      if (inserted) {
        it->second = std::move(fresh);
      } else {
        existing = it->second.get();
      }
    } else {
      auto [it, inserted] = tableIPv6_.try_emplace(key6, nullptr);
      if (inserted) {
        it->second = std::move(fresh);
      } else {
        existing = it->second.get();
      }
    }
    if (existing != nullptr) return AllowEntry(existing, now);
    first = tableIPv4_.size() + tableIPv6_.size() == 1;
  }
  // Called after mu_ is released, so the two locks are not nested.
  if (first) Wake();
  return true;
}

}  // namespace bm
