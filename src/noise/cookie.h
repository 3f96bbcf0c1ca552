// MACs and cookies of handshake messages.
//
// Every initiation and response ends in two 16-byte MACs:
//   MAC1 = BLAKE2s-128(key = BLAKE2s-256("mac1----" || receiver public key),
//                      message without its last 32 bytes)
//     proves the sender knows the receiver's public key; always checked.
//   MAC2 = BLAKE2s-128(key = cookie, message without its last 16 bytes)
//     proves the sender recently got a cookie for its current address; only
//     checked while the receiver is under load.
// A cookie is BLAKE2s-128(key = a random secret renewed every 120 s, the
// sender's address bytes).  It travels in a cookie reply, encrypted with
// XChaCha20-Poly1305 under BLAKE2s-256("cookie--" || public key of the node
// handing it out), bound to the MAC1 of the message it answers.
//
// CookieChecker: one per node, keyed with our own public key.
// CookieGenerator: one per peer, keyed with that peer's public key.
// Both lock themselves (leaf locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/mutex.h"
#include "common/status.h"
#include "noise/keypair.h"
#include "noise/keys.h"
#include "noise/messages.h"

namespace bm {

class CookieChecker {
 public:
  // `clock` must outlive the checker.
  explicit CookieChecker(const Clock& clock = Clock::Real()) : clock_(clock) {}
  ~CookieChecker();  // wipes the secret
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // Derives both keys from our public key and marks the secret stale, so the
  // first reply draws a new one and no MAC2 validates before that.  Called
  // whenever the node's static key is set.
  void Init(const NoisePublicKey& pk) EXCLUDES(mu_);

  // `msg` is a whole initiation or response of `n` bytes (145 or 89).
  bool CheckMAC1(const uint8_t* msg, size_t n) const EXCLUDES(mu_);
  // `src` are the sender's address bytes (the endpoint's DstToBytes).
  bool CheckMAC2(const uint8_t* msg, size_t n, const uint8_t* src, size_t srclen) const
      EXCLUDES(mu_);

  // The cookie reply to `msg`, addressed to `receiver` (the message's sender
  // index).  Fails only if the random source fails.
  Result<MessageCookieReply> CreateReply(const uint8_t* msg, size_t n, uint32_t receiver,
                                         const uint8_t* src, size_t srclen) EXCLUDES(mu_);

 private:
  bool SecretFresh(MonoTime now) const REQUIRES_SHARED(mu_) {
    return secretValid_ && now - secretSet_ <= noise::CookieRefreshTime;
  }

  const Clock& clock_;
  mutable RWMutex mu_;
  uint8_t mac1Key_[32] GUARDED_BY(mu_) = {};
  uint8_t secret_[32] GUARDED_BY(mu_) = {};
  bool secretValid_ GUARDED_BY(mu_) = false;
  MonoTime secretSet_ GUARDED_BY(mu_);
  uint8_t encryptionKey_[32] GUARDED_BY(mu_) = {};
};

class CookieGenerator {
 public:
  // `clock` must outlive the generator.
  explicit CookieGenerator(const Clock& clock = Clock::Real()) : clock_(clock) {}

  // Derives both keys from the peer's public key and forgets any cookie.
  void Init(const NoisePublicKey& pk) EXCLUDES(mu_);

  // Fills MAC1 (and MAC2 while a cookie younger than 120 s is held) of the
  // marshalled outgoing message of `n` bytes, in place, and remembers MAC1
  // for matching a cookie reply.
  void AddMacs(uint8_t* msg, size_t n) EXCLUDES(mu_);

  // Accepts the cookie of `reply` if it opens against the MAC1 we sent last.
  bool ConsumeReply(const MessageCookieReply& reply) EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable RWMutex mu_;
  uint8_t mac1Key_[32] GUARDED_BY(mu_) = {};
  uint8_t cookie_[16] GUARDED_BY(mu_) = {};
  bool cookieValid_ GUARDED_BY(mu_) = false;
  MonoTime cookieSet_ GUARDED_BY(mu_);
  bool hasLastMAC1_ GUARDED_BY(mu_) = false;
  uint8_t lastMAC1_[16] GUARDED_BY(mu_) = {};
  uint8_t encryptionKey_[32] GUARDED_BY(mu_) = {};
};

}  // namespace bm
