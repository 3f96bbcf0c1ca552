// Session keypairs and a peer's three keypair slots.
//
// A Keypair is one established session: a send key, a receive key, the
// outgoing counter, the replay window of incoming counters, and the two
// session indices.  It is shared (std::shared_ptr) between the peer's slots,
// the index table and packets in flight, so it stays valid for whoever still
// holds it after it is rotated out.
//
// Transport messages (all integers little-endian), in a 65535-byte buffer:
//   0      kind      (not encrypted, authenticated)
//   1      TTL       (not encrypted, authenticated)
//   2..5   receiver index = the peer's remoteIndex
//   6..13  counter
//   14..   ChaCha20-Poly1305(plaintext), then 16-byte tag
// The AEAD nonce is four zero bytes and the counter; the 14 header bytes are
// the associated data, so a change of kind or TTL in transit fails
// authentication.  Relays re-seal with a fresh header instead.
//
// Engine usage:
//   send:    kp = peer->keypairs.Current();
//            n = kp->sendNonce.fetch_add(1);       // refuse n >= RejectAfterMessages
//            len = kp->SealTransport(buf, kind, ttl, n, plaintextLen);
//   receive: entry = device->indexTable.Lookup(ReadReceiverIndex(buf));
//            entry.keypair->OpenTransport(buf, len, &counter)   // any worker
//            entry.keypair->replayFilter.ValidateCounter(counter,
//                noise::RejectAfterMessages)                     // one thread per peer at a time
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "common/mutex.h"
#include "noise/constants.h"
#include "noise/crypto.h"
#include "noise/replay.h"

namespace bm {

class IndexTable;

// Reads the receiver index of a transport message (bytes 2..5).
inline uint32_t ReadReceiverIndex(const uint8_t* msg) {
  const uint8_t* p = msg + noise::MessageTransportOffsetReceiver;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class Keypair {
 public:
  Keypair(const uint8_t sendKey[32], const uint8_t receiveKey[32], bool isInitiator,
          uint32_t localIndex, uint32_t remoteIndex, MonoTime created);
  ~Keypair();
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  // Writes the 14-byte header (kind, ttl, remoteIndex, counter) at msg[0..13]
  // and seals the `plaintextLen` bytes at msg[14..] in place, appending the
  // tag.  `msg` must have room for 14 + plaintextLen + 16 bytes.  Returns the
  // datagram length.  Safe from any thread.
  size_t SealTransport(uint8_t* msg, uint8_t kind, uint8_t ttl, uint64_t counter,
                       size_t plaintextLen) const;

  // Opens the transport message of `msgLen` (>= 30) bytes in place: on
  // success the plaintext is at msg[14..14 + msgLen - 30) and `*counter`
  // holds its counter.  Does not touch the replay window.  Safe from any
  // thread.
  bool OpenTransport(uint8_t* msg, size_t msgLen, uint64_t* counter) const;

  // True once the keypair is too old to send or receive with.
  bool Expired(MonoTime now) const { return now - created > noise::RejectAfterTime; }

  // Next counter for an outgoing message; incremented by any sender.
  std::atomic<uint64_t> sendNonce{0};
  // Replay window; touched by one receiving thread of the peer at a time.
  Filter replayFilter;

  const bool isInitiator;
  const MonoTime created;
  // Our index (the receiver field of messages sent to us).
  const uint32_t localIndex;
  // The peer's index (the receiver field of messages we send).
  const uint32_t remoteIndex;

 private:
  ChaChaKey send_;
  ChaChaKey receive_;
};

// The three slots of a peer.  `current` sends and receives; `previous`
// still receives while the peer switches over; `next` is a responder's new
// keypair, waiting for the first message the initiator sends with it.
//
// Lock order: the peer's handshake mutex, then this mutex, then the index
// table.  `next` is also published through an atomic pointer so that the
// receive path can test "is this the pending keypair?" without the lock.
class Keypairs {
 public:
  RWMutex mutex;
  std::shared_ptr<Keypair> current GUARDED_BY(mutex);
  std::shared_ptr<Keypair> previous GUARDED_BY(mutex);

  // `current` under the read lock (empty if none).
  std::shared_ptr<Keypair> Current() EXCLUDES(mutex) {
    ReaderLock l(&mutex);
    return current;
  }

  const std::shared_ptr<Keypair>& next() const REQUIRES_SHARED(mutex) { return next_; }
  void SetNext(std::shared_ptr<Keypair> kp) REQUIRES(mutex) {
    next_ = std::move(kp);
    nextRaw_.store(next_.get(), std::memory_order_release);
  }
  // Lock-free identity test against `next` (may be stale; recheck under the
  // lock before acting on it).
  bool NextIs(const Keypair* kp) const { return nextRaw_.load(std::memory_order_acquire) == kp; }

  // Removes the indices of all three keypairs from `table` and empties the
  // slots (peer stop, key expiry).
  void DeleteAll(IndexTable* table) EXCLUDES(mutex);

 private:
  std::shared_ptr<Keypair> next_ GUARDED_BY(mutex);
  std::atomic<const Keypair*> nextRaw_{nullptr};
};

}  // namespace bm
