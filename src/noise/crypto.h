// The cryptographic primitives of the secure channel, as a thin layer over
// OpenSSL 3 (X25519, BLAKE2s, HMAC-BLAKE2s, ChaCha20-Poly1305) and libsodium
// (XChaCha20-Poly1305).
//
// Everything here is callable from any thread.  Library contexts are kept
// per thread (thread_local) and re-keyed per call, so the packet path never
// allocates: Seal/Open work in place on the caller's buffer.  A session key
// used for many messages is a ChaChaKey, whose contexts are keyed once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/status.h"

namespace bm {

inline constexpr size_t Blake2sSize = 32;
inline constexpr size_t Blake2sMacSize = 16;
inline constexpr size_t ChaChaKeySize = 32;
inline constexpr size_t ChaChaNonceSize = 12;
inline constexpr size_t XChaChaNonceSize = 24;
inline constexpr size_t AeadTagSize = 16;

// Fills `n` bytes from the system's cryptographic random source.
Status RandomFill(void* out, size_t n);

// out = BLAKE2s-256(a || b); either part may be empty.
void Blake2s256(uint8_t out[Blake2sSize], const void* a, size_t alen, const void* b = nullptr,
                size_t blen = 0);

// out = keyed BLAKE2s with a 16-byte output; key length 1..32.
void Blake2sMac128(uint8_t out[Blake2sMacSize], const uint8_t* key, size_t keylen, const void* data,
                   size_t len);

// out = HMAC-BLAKE2s-256(key, a || b).
void HmacBlake2s(uint8_t out[Blake2sSize], const uint8_t key[Blake2sSize], const void* a,
                 size_t alen, const void* b = nullptr, size_t blen = 0);

// HKDF-style expansion of the handshake.  prk = HMAC(key, input);
// t0 = HMAC(prk, 0x01); t1 = HMAC(prk, t0 || 0x02); t2 = HMAC(prk, t1 || 0x03).
// Outputs may alias `key`.  The intermediate prk is wiped.
void Kdf1(uint8_t t0[32], const uint8_t key[32], const void* input, size_t len);
void Kdf2(uint8_t t0[32], uint8_t t1[32], const uint8_t key[32], const void* input, size_t len);
void Kdf3(uint8_t t0[32], uint8_t t1[32], uint8_t t2[32], const uint8_t key[32], const void* input,
          size_t len);

// out = X25519(priv, pub); `priv` is clamped internally.  Returns false when
// the library fails; the caller must still test the result for all zeros.
bool X25519(uint8_t out[32], const uint8_t priv[32], const uint8_t pub[32]);
// out = X25519(priv, base point).
bool X25519Base(uint8_t out[32], const uint8_t priv[32]);

// An X25519 private key prepared once for several operations.  Loading a
// raw private key into the library costs a scalar multiplication of its own,
// so a key used for its public key and one or two shared secrets (ephemerals,
// the static key) is loaded once.  Immutable and shareable across threads.
class X25519Key {
 public:
  // Null if the library fails.  `priv` is clamped internally.
  static std::shared_ptr<const X25519Key> Create(const uint8_t priv[32]);
  ~X25519Key();
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  bool PublicKey(uint8_t out[32]) const;
  // Same contract as X25519() above.
  bool Derive(uint8_t out[32], const uint8_t pub[32]) const;

 private:
  explicit X25519Key(void* pkey) : pkey_(pkey) {}
  void* pkey_;  // EVP_PKEY
};

// ChaCha20-Poly1305 with a 12-byte nonce.
//
// Seal encrypts `len` bytes at `in` to `out` (may equal `in`) and writes the
// 16-byte tag at out + len.  Open checks the tag at in + len and decrypts
// `len` bytes to `out` (may equal `in`); on a wrong tag it returns false
// and the content of `out` is unspecified.
bool ChaChaSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t adlen,
                const uint8_t* in, size_t len, uint8_t* out);
bool ChaChaOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t adlen,
                const uint8_t* in, size_t len, uint8_t* out);

// A ChaCha20-Poly1305 key for one direction (`seal` or open) of many
// messages.  It puts the AEAD together from the library's ChaCha20 and
// Poly1305 (same bytes as the library's AEAD): that takes the stream for a
// packet in one call and whole blocks, and feeds Poly1305 in one piece, where
// the library's AEAD runs each packet's key block and tail through the
// cipher's slow path for short input (about 40 % of the time of a
// 1400-byte packet).  Installing a key in a library context costs more
// than sealing a small packet, so the key keeps up to kSlots stream
// contexts keyed once, each lent to one thread per call with a Poly1305
// context; only the nonce is set per message.  The stream contexts are the
// cipher provider's own, driven through its entry points rather than the
// EVP layer, whose per-call bookkeeping costs a good part of the cipher
// work on a small packet.  A call that finds every context lent out (more
// threads than slots), or a library without those two algorithms or entry
// points, falls back to the per-thread AEAD context keyed for the call.
// The contexts are created on first use and freed (the provider wipes
// them) with the key.
//
// Seal and Open have the buffer rules of ChaChaSeal/ChaChaOpen; Seal on an
// opening key (or the reverse) is a programming error and fails.
// Thread-safe.
class ChaChaKey {
 public:
  ChaChaKey(const uint8_t key[32], bool seal);
  ~ChaChaKey();
  ChaChaKey(const ChaChaKey&) = delete;
  ChaChaKey& operator=(const ChaChaKey&) = delete;

  bool Seal(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in, size_t len,
            uint8_t* out) const;
  bool Open(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in, size_t len,
            uint8_t* out) const;

  static constexpr int kSlots = 8;

 private:
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    // Written only by the slot's holder: the keyed stream cipher context
    // (the provider's) and a Poly1305 context (EVP_MAC_CTX).
    void* ctx = nullptr;
    void* mac = nullptr;
  };
  // A slot with keyed contexts lent to the caller, or nullptr.
  Slot* Claim() const;
  void Release(Slot* slot) const;

  const bool seal_;
  uint8_t key_[32];
  mutable Slot slots_[kSlots];
};

// The transport nonce: four zero bytes, then the counter little-endian.
inline void TransportNonce(uint8_t nonce[12], uint64_t counter) {
  for (int i = 0; i < 4; i++) nonce[i] = 0;
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// XChaCha20-Poly1305 (cookie replies).  Same buffer rules as above.
bool XChaChaSeal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t* ad, size_t adlen,
                 const uint8_t* in, size_t len, uint8_t* out);
bool XChaChaOpen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t* ad, size_t adlen,
                 const uint8_t* in, size_t len, uint8_t* out);

}  // namespace bm
