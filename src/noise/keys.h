// Curve25519 keys of the secure channel and their text forms.
//
// Three 32-byte key types:
//   NoisePrivateKey    X25519 private scalar (our static key, ephemerals)
//   NoisePublicKey     X25519 public point (peers are known by it)
//   NoisePresharedKey  optional symmetric secret per peer; all zeros means
//                      "no pre-shared key" and is mixed in as 32 zero bytes
//
// Text forms:
//   Base64  standard alphabet with padding, 44 characters (configuration
//           files, HTTP bodies).  Decoding must yield exactly 32 bytes.
//   Hex     64 lower-case digits (control socket).  Decoding reports the hex
//           decoder's error, or "hex string does not fit the slice" when the
//           decoded length is not 32.
//
// Private keys and pre-shared keys wipe their bytes when destroyed.  IsZero
// and Equals run in constant time for every key type.
//
// Thread safety: values; no internal locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"

namespace bm {

inline constexpr size_t NoiseKeySize = 32;

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void SecureWipe(void* p, size_t n);

// Constant-time equality of two byte ranges of length n.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n);

// Decoders shared by the key types (and usable for any fixed-size value).
// They fail with the decoder's error text; the fixed length is checked by the
// caller.
Result<std::string> DecodeHex(std::string_view text);
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeHex(const uint8_t* p, size_t n);
std::string EncodeBase64(const uint8_t* p, size_t n);

// The shared representation: 32 bytes plus the text forms.  Not used on its
// own; the three key types below derive from it.
class NoiseKeyBytes {
 public:
  static constexpr size_t size() { return NoiseKeySize; }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t operator[](size_t i) const { return b_[i]; }
  uint8_t& operator[](size_t i) { return b_[i]; }

  // Constant-time test that all 32 bytes are zero.
  bool IsZero() const;

  std::string ToHex() const { return EncodeHex(b_.data(), b_.size()); }
  std::string ToBase64() const { return EncodeBase64(b_.data(), b_.size()); }

  // Sets all bytes to zero (wiping).
  void Wipe() { SecureWipe(b_.data(), b_.size()); }

 protected:
  NoiseKeyBytes() { b_.fill(0); }
  // Fill from text; `*this` is unchanged on error.
  Status LoadHex(std::string_view text);
  Status LoadBase64(std::string_view text);
  bool EqualBytes(const NoiseKeyBytes& o) const {
    return ConstantTimeEqual(b_.data(), o.b_.data(), NoiseKeySize);
  }

  std::array<uint8_t, NoiseKeySize> b_;
};

class NoisePublicKey : public NoiseKeyBytes {
 public:
  NoisePublicKey() = default;
  // Copies 32 bytes from `p`.
  static NoisePublicKey FromBytes(const uint8_t* p);
  static Result<NoisePublicKey> FromHex(std::string_view text);
  static Result<NoisePublicKey> FromBase64(std::string_view text);

  bool Equals(const NoisePublicKey& o) const { return EqualBytes(o); }
  bool operator==(const NoisePublicKey& o) const { return EqualBytes(o); }
  bool operator!=(const NoisePublicKey& o) const { return !EqualBytes(o); }
};

class NoisePrivateKey : public NoiseKeyBytes {
 public:
  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey& o) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey& o) = default;
  ~NoisePrivateKey() { Wipe(); }

  // Copies 32 bytes from `p`, unchanged (not clamped).
  static NoisePrivateKey FromBytes(const uint8_t* p);
  // Hex form; the loaded key is clamped.
  static Result<NoisePrivateKey> FromHex(std::string_view text);
  // Like FromHex, but 64 zero digits give the all-zero key, unclamped
  // (the control socket uses it to remove the key).
  static Result<NoisePrivateKey> FromMaybeZeroHex(std::string_view text);
  // Base64 form as written in configuration files; the bytes are kept as
  // written (X25519 clamps internally, so the public key is the same either
  // way and the text survives a load/save round trip).
  static Result<NoisePrivateKey> FromBase64(std::string_view text);

  // byte 0 &= 248; byte 31 &= 127; byte 31 |= 64.
  void Clamp();
  // X25519(clamped key, base point).
  NoisePublicKey PublicKey() const;

  bool Equals(const NoisePrivateKey& o) const { return EqualBytes(o); }
};

class NoisePresharedKey : public NoiseKeyBytes {
 public:
  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey& o) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey& o) = default;
  ~NoisePresharedKey() { Wipe(); }

  static NoisePresharedKey FromBytes(const uint8_t* p);
  static Result<NoisePresharedKey> FromHex(std::string_view text);
  static Result<NoisePresharedKey> FromBase64(std::string_view text);

  bool Equals(const NoisePresharedKey& o) const { return EqualBytes(o); }
};

// 32 random bytes from the system's cryptographic source (not clamped) and
// their X25519 public key.
Result<std::pair<NoisePrivateKey, NoisePublicKey>> RandomKeyPair();
// 32 random bytes.
Result<NoisePresharedKey> RandomPSK();
// A fresh clamped private key (handshake ephemerals).
Result<NoisePrivateKey> NewEphemeralKey();

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const {
    size_t h;
    static_assert(sizeof(h) <= NoiseKeySize);
    __builtin_memcpy(&h, k.data(), sizeof(h));
    return h;
  }
};

}  // namespace bm

template <>
struct std::hash<bm::NoisePublicKey> : bm::NoisePublicKeyHash {};
