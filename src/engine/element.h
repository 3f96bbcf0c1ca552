// Message buffers and the queue elements that carry them through the send
// and receive pipelines, and the pools they are recycled through.
//
// An element belongs to exactly one queue or thread at a time.  The per-peer
// order hand-off works with Completion: the element is marked pending when
// it is queued to both the peer's queue and the device's crypto queue; the
// crypto worker calls Finish() when done; the peer's sequential routine
// calls Wait() in queue order.  (A plain mutex cannot be unlocked by a
// thread other than the one that locked it.)
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/constants.h"
#include "engine/queue.h"
#include "net/endpoint.h"

namespace bm {

class Peer;
class Keypair;
class NoisePeer;

struct MessageBuffer {
  uint8_t data[MaxSegmentSize];
};

class Completion {
 public:
  void Reset() { done_.store(0, std::memory_order_relaxed); }
  void Finish() {
    done_.store(1, std::memory_order_release);
    done_.notify_one();
  }
  void Wait() {
    // A short spin first: the worker is usually already done or nearly so.
    if (SpinUntil([this] { return done_.load(std::memory_order_acquire) != 0; })) return;
    while (!done_.load(std::memory_order_acquire)) done_.wait(0, std::memory_order_acquire);
  }

 private:
  std::atomic<uint32_t> done_{1};
};

struct QueueOutboundElement {
  uint8_t Type = 0;  // Usage
  uint8_t TTL = 0;
  Completion done;
  MessageBuffer* buffer = nullptr;
  // The bytes to send: from byte 14 (overlay header) until encryption, then
  // the whole datagram from byte 0.
  uint8_t* packet = nullptr;
  size_t packet_len = 0;
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
  Peer* peer = nullptr;
};

// Pads the plaintext of `e` (at byte 14) for `padding_limit` and seals it in
// place with its keypair and nonce: afterwards `packet` is the whole
// datagram.  Any thread.
void SealElement(QueueOutboundElement* e, size_t padding_limit);

// Work a sender leaves to the burst jobs that seal its batch: fn(arg, e, i)
// writes the frame of element i (its length already set) just before it is
// sealed, on whichever thread seals it.  Cutting a super-frame into frames
// is then shared like the sealing.
struct FrameFill {
  void (*fn)(const void* arg, QueueOutboundElement* e, size_t i) = nullptr;
  const void* arg = nullptr;
  void operator()(QueueOutboundElement* e, size_t i) const { fn(arg, e, i); }
};

struct QueueInboundElement;
// Opens the transport message of `e` in place: afterwards `packet` is the
// plaintext (from byte 14) and `counter` its counter, or `packet` is
// nullptr when it does not authenticate.  Any thread.
void OpenElement(QueueInboundElement* e);

struct QueueInboundElement {
  uint8_t Type = 0;
  uint8_t TTL = 0;
  Completion done;
  MessageBuffer* buffer = nullptr;
  // The whole datagram until decryption, then the plaintext from byte 14;
  // nullptr when decryption failed.
  uint8_t* packet = nullptr;
  size_t packet_len = 0;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  net::EndpointPtr endpoint;
};

// A slot for one datagram of a received burst: its buffer (kept from burst
// to burst, for a datagram that is handed on whole), the element it is
// opened in and the peer it is for.
struct BurstSlot {
  QueueInboundElement elem;
  MessageBuffer* buffer = nullptr;
  std::shared_ptr<NoisePeer> peer;
};

struct QueueHandshakeElement {
  uint8_t msgType = 0;
  MessageBuffer* buffer = nullptr;
  uint8_t* packet = nullptr;
  size_t packet_len = 0;
  net::EndpointPtr endpoint;
};

// An unbounded free list.  Objects are created on demand and kept for
// reuse; nothing is freed until the pool is destroyed.
template <typename T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (T* p : free_) delete p;
  }
  T* Get() {
    {
      MutexLock l(&mu_);
      if (!free_.empty()) {
        T* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new T;  // default-initialised: a fresh buffer is not zeroed
  }
  void Put(T* p) {
    MutexLock l(&mu_);
    free_.push_back(p);
  }
  // Put for each of `n` objects, under one lock.
  void PutAll(T* const* p, size_t n) {
    MutexLock l(&mu_);
    free_.insert(free_.end(), p, p + n);
  }
  size_t Idle() const {
    MutexLock l(&mu_);
    return free_.size();
  }

 private:
  mutable Mutex mu_;
  std::vector<T*> free_ GUARDED_BY(mu_);
};

// The device's three pools.  Returned elements drop their buffer, keypair
// and endpoint references.
class Pools {
 public:
  MessageBuffer* GetMessageBuffer() { return buffers_.Get(); }
  void PutMessageBuffer(MessageBuffer* b) { buffers_.Put(b); }

  // A fresh outbound element with its own buffer.
  QueueOutboundElement* NewOutboundElement() {
    QueueOutboundElement* e = outbound_.Get();
    e->buffer = buffers_.Get();
    return e;
  }
  QueueInboundElement* GetInboundElement() { return inbound_.Get(); }
  QueueHandshakeElement* GetHandshakeElement() { return handshake_.Get(); }

  // Returns the element and its buffer.
  void PutOutboundElement(QueueOutboundElement* e) {
    if (e->buffer) buffers_.Put(e->buffer);
    Clear(e);
    outbound_.Put(e);
  }
  // The same for a batch, taking each pool's lock once per kPutChunk
  // elements instead of twice per element.
  void PutOutboundElements(QueueOutboundElement* const* batch, size_t n) {
    static constexpr size_t kPutChunk = 64;
    MessageBuffer* bufs[kPutChunk];
    for (size_t from = 0; from < n; from += kPutChunk) {
      const size_t m = std::min(kPutChunk, n - from);
      size_t nb = 0;
      for (size_t i = 0; i < m; i++) {
        QueueOutboundElement* e = batch[from + i];
        if (e->buffer) bufs[nb++] = e->buffer;
        Clear(e);
      }
      buffers_.PutAll(bufs, nb);
      outbound_.PutAll(batch + from, m);
    }
  }
  void PutInboundElement(QueueInboundElement* e) {
    if (e->buffer) buffers_.Put(e->buffer);
    e->buffer = nullptr;
    e->packet = nullptr;
    e->packet_len = 0;
    e->counter = 0;
    e->keypair.reset();
    // The endpoint stays: the receive task recycles it (see HandleDatagram).
    inbound_.Put(e);
  }
  void PutHandshakeElement(QueueHandshakeElement* e) {
    if (e->buffer) buffers_.Put(e->buffer);
    e->buffer = nullptr;
    e->packet = nullptr;
    e->packet_len = 0;
    e->endpoint.reset();
    handshake_.Put(e);
  }

 private:
  // Drops what a returned outbound element refers to.
  static void Clear(QueueOutboundElement* e) {
    e->buffer = nullptr;
    e->packet = nullptr;
    e->packet_len = 0;
    e->Type = 0;
    e->TTL = 0;
    e->nonce = 0;
    e->keypair.reset();
    e->peer = nullptr;
  }
  Pool<MessageBuffer> buffers_;
  Pool<QueueOutboundElement> outbound_;
  Pool<QueueInboundElement> inbound_;
  Pool<QueueHandshakeElement> handshake_;
};

}  // namespace bm
