/*
 * Computes and checks the two trailing MACs of handshake messages and runs the cookie exchange
 * behind the second. A sender's AddMacs stamps a message; the receiver's CheckMAC1 and CheckMAC2
 * recompute the MACs, and CreateReply hands out a cookie that ConsumeReply stores for the next
 * AddMacs. Both sides must be initialised with the same public key, the receiver's, or neither
 * MAC1 nor the reply will match.
 */
#include "noise/cookie.h"

#include <cstring>

#include "noise/crypto.h"

namespace bm {
namespace {

constexpr char kLabelMAC1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

void DeriveKeys(const NoisePublicKey& pk, uint8_t mac1Key[32], uint8_t encryptionKey[32]) {
  // The length 8 leaves the label's terminating NUL out of the hash.
  Blake2s256(mac1Key, kLabelMAC1, 8, pk.data(), NoiseKeySize);
  Blake2s256(encryptionKey, kLabelCookie, 8, pk.data(), NoiseKeySize);
}

}  // namespace

CookieChecker::~CookieChecker() {
  WriterLock l(&mu_);
  SecureWipe(secret_, sizeof(secret_));
}

void CookieChecker::Init(const NoisePublicKey& pk) {
  WriterLock l(&mu_);
  DeriveKeys(pk, mac1Key_, encryptionKey_);
  SecureWipe(secret_, sizeof(secret_));
  secretValid_ = false;
}

bool CookieChecker::CheckMAC1(const uint8_t* msg, size_t n) const {
  if (n < 32) return false;
  uint8_t mac[16];
  {
    ReaderLock l(&mu_);
    Blake2sMac128(mac, mac1Key_, 32, msg, n - 32);
  }
  return ConstantTimeEqual(mac, msg + n - 32, 16);
}

bool CookieChecker::CheckMAC2(const uint8_t* msg, size_t n, const uint8_t* src,
                              size_t srclen) const {
  if (n < 32) return false;
  uint8_t cookie[16];
  {
    ReaderLock l(&mu_);
    // A stale secret fails the check outright, so the sender has to fetch a new cookie through
    // CreateReply.
    if (!SecretFresh(clock_.Now())) return false;
    Blake2sMac128(cookie, secret_, 32, src, srclen);
  }
  uint8_t mac[16];
  Blake2sMac128(mac, cookie, 16, msg, n - 16);
  SecureWipe(cookie, sizeof(cookie));
  return ConstantTimeEqual(mac, msg + n - 16, 16);
}

Result<MessageCookieReply> CookieChecker::CreateReply(const uint8_t* msg, size_t n,
                                                      uint32_t receiver, const uint8_t* src,
                                                      size_t srclen) {
  if (n < 32) return Status::Invalid("message too short for a cookie reply");
  MessageCookieReply reply;
  reply.receiver = receiver;
  BM_RETURN_IF_ERROR(RandomFill(reply.nonce, sizeof(reply.nonce)));

  uint8_t cookie[16];
  {
    MonoTime now = clock_.Now();
    // The common case needs only the shared lock; it is released before taking the exclusive one
    // because a reader waiting for the writer lock would block on itself.
    mu_.RLock();
    if (!SecretFresh(now)) {
      mu_.RUnlock();
      {
        WriterLock w(&mu_);
        // Another worker may have renewed it while we waited.
        if (!SecretFresh(now)) {
          BM_RETURN_IF_ERROR(RandomFill(secret_, sizeof(secret_)));
          secretSet_ = now;
          secretValid_ = true;
        }
      }
      mu_.RLock();
    }
    Blake2sMac128(cookie, secret_, 32, src, srclen);
    // The message's MAC1 is the associated data, so the reply opens only for a sender that still
    // remembers that MAC1.
    XChaChaSeal(encryptionKey_, reply.nonce, msg + n - 32, 16, cookie, 16, reply.cookie);
    mu_.RUnlock();
  }
  SecureWipe(cookie, sizeof(cookie));
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  WriterLock l(&mu_);
  DeriveKeys(pk, mac1Key_, encryptionKey_);
  SecureWipe(cookie_, sizeof(cookie_));
  cookieValid_ = false;
  hasLastMAC1_ = false;
}

void CookieGenerator::AddMacs(uint8_t* msg, size_t n) {
  if (n < 32) return;
  MonoTime now = clock_.Now();
  WriterLock l(&mu_);
  uint8_t* mac1 = msg + n - 32;
  Blake2sMac128(mac1, mac1Key_, 32, msg, n - 32);
  memcpy(lastMAC1_, mac1, 16);
  hasLastMAC1_ = true;
  // MAC2 covers MAC1, so it has to come second. For a 145-byte initiation, MAC1 covers bytes 0 to
  // 112 and sits at 113, while MAC2 covers 0 to 128 and sits at 129. Without a fresh cookie the
  // MAC2 bytes stay as the caller left them.
  if (cookieValid_ && now - cookieSet_ <= noise::CookieRefreshTime) {
    Blake2sMac128(msg + n - 16, cookie_, 16, msg, n - 16);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  MonoTime now = clock_.Now();
  WriterLock l(&mu_);
  if (!hasLastMAC1_) return false;
  uint8_t cookie[16];
  // Decrypting into a local buffer keeps a cookie already held intact when the reply does not
  // open.
  if (!XChaChaOpen(encryptionKey_, reply.nonce, lastMAC1_, 16, reply.cookie, 16, cookie)) {
    return false;
  }
  memcpy(cookie_, cookie, 16);
  SecureWipe(cookie, sizeof(cookie));
  cookieSet_ = now;
  cookieValid_ = true;
  return true;
}

}  // namespace bm
