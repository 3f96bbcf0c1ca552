/*
 * Converts 32-byte key values to and from hex and Base64 text, and makes keys from raw bytes or
 * fresh random data. Text passes through a general decoder that takes any length, then a loader
 * that requires exactly NoiseKeySize bytes and copies them into the key object. The typed
 * factories build on those loaders and differ mainly in whether a private scalar is clamped.
 * Errors travel back as a Status, so a caller receives a key only after the whole text was
 * accepted.
 */
#include "noise/keys.h"

#include <openssl/crypto.h>

#include <cstring>

#include "noise/crypto.h"

namespace bm {

void SecureWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// CRYPTO_memcmp gives only equal or not equal; unlike memcmp, its result can't be used for
// ordering.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

namespace {

// Accepts both cases, while EncodeHex writes lower case, so upper-case input comes back in lower
// case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string InvalidHexByte(char c) {
  // Without the unsigned step, a byte such as 0xE9 could be negative where char is signed and
  // print as a sign-extended value.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return StrFormat("encoding/hex: invalid byte: U+%04X '%c'", u, c);
  return StrFormat("encoding/hex: invalid byte: U+%04X", u);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Status::Invalid(InvalidHexByte(text[i]));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Status::Invalid(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop leaves i on the unpaired last character. It is checked first, so "abz" reports the
  // 'z' and "abc" reports the odd length.
  if (text.size() % 2 == 1) {
    if (HexValue(text[i]) < 0) return Status::Invalid(InvalidHexByte(text[i]));
    return Status::Invalid("encoding/hex: odd length hex string");
  }
  return out;
}

std::string EncodeHex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::string EncodeBase64(const uint8_t* p, size_t n) {
  std::string s;
  // Rounds up to whole groups of three: a 32-byte key gives 34 / 3 = 11 groups, or 44 characters.
  s.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for n below 2.
  for (; i + 2 < n; i += 3) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    s.push_back(kB64[v >> 18 & 63]);
    s.push_back(kB64[v >> 12 & 63]);
    s.push_back(kB64[v >> 6 & 63]);
    s.push_back(kB64[v & 63]);
  }
  // One or two bytes may remain. A 32-byte key leaves two, which become three characters and one
  // '='.
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    s.push_back(kB64[v >> 18 & 63]);
    s.push_back(kB64[v >> 12 & 63]);
    s += "==";
  } else if (n - i == 2) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8;
    s.push_back(kB64[v >> 18 & 63]);
    s.push_back(kB64[v >> 12 & 63]);
    s.push_back(kB64[v >> 6 & 63]);
    s.push_back('=');
  }
  return s;
}

// Strict standard Base64 with padding; the error names the first offending
// input byte, as operators are used to from other tools.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  auto bad = [](size_t at) {
    return Status::Invalid(StrFormat("illegal base64 data at input byte %zu", at));
  };
  size_t i = 0;
  while (i < text.size()) {
    // A short last group is reported at its start: 43 characters fail at byte 40.
    if (text.size() - i < 4) return bad(i);
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      // An '=' in the first two places of a group falls through to B64Value, which rejects it.
      if (c == '=' && k >= 2) {
        // Padding is only allowed at the very end.
        if (i + 4 != text.size()) return bad(i + k);
        if (k == 2 && text[i + 3] != '=') return bad(i + 3);
        // k is 2 or 3 here, so pad is 2 or 1 and the group yields one or two bytes.
        pad = 4 - k;
        break;
      }
      v[k] = B64Value(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t w = v[0] << 18 | v[1] << 12;
    // With padding, v[3] and possibly v[2] were never assigned, so the pad tests must guard these
    // reads.
    if (pad < 2) w |= v[2] << 6;
    if (pad < 1) w |= v[3];
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>(w >> 8));
    if (pad < 1) out.push_back(static_cast<char>(w));
    i += 4;
  }
  return out;
}

bool NoiseKeyBytes::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : b_) acc |= b;
  // Read through a volatile so the loop above is not turned into an early
  // exit on the first non-zero byte.
  volatile uint8_t v = acc;
  return v == 0;
}

Status NoiseKeyBytes::LoadHex(std::string_view text) {
  Result<std::string> r = DecodeHex(text);
  if (!r.ok()) return r.status();
  std::string& bytes = r.value();
  Status st;
  // Empty text decodes without error to zero bytes and is refused here, so it can't pass for an
  // all-zero key.
  if (bytes.size() != NoiseKeySize) {
    st = Status::Invalid("hex string does not fit the slice");
  } else {
    memcpy(b_.data(), bytes.data(), NoiseKeySize);
  }
  // bytes refers to the string held in r, so this clears the decoded copy itself, on a length
  // mismatch as well as on success.
  SecureWipe(bytes.data(), bytes.size());
  return st;
}

Status NoiseKeyBytes::LoadBase64(std::string_view text) {
  Result<std::string> r = DecodeBase64(text);
  if (!r.ok()) return r.status();
  std::string& bytes = r.value();
  Status st;
  if (bytes.size() != NoiseKeySize) {
    st = Status::Invalid(
        StrFormat("key must be %zu bytes, got %zu bytes", NoiseKeySize, bytes.size()));
  } else {
    memcpy(b_.data(), bytes.data(), NoiseKeySize);
  }
  SecureWipe(bytes.data(), bytes.size());
  return st;
}

NoisePublicKey NoisePublicKey::FromBytes(const uint8_t* p) {
  NoisePublicKey k;
  memcpy(k.b_.data(), p, NoiseKeySize);
  return k;
}

Result<NoisePublicKey> NoisePublicKey::FromHex(std::string_view text) {
  NoisePublicKey k;
  Status st = k.LoadHex(text);
  if (!st.ok()) return st;
  return k;
}

Result<NoisePublicKey> NoisePublicKey::FromBase64(std::string_view text) {
  NoisePublicKey k;
  Status st = k.LoadBase64(text);
  if (!st.ok()) return st;
  return k;
}

NoisePrivateKey NoisePrivateKey::FromBytes(const uint8_t* p) {
  NoisePrivateKey k;
  memcpy(k.b_.data(), p, NoiseKeySize);
  return k;
}

Result<NoisePrivateKey> NoisePrivateKey::FromHex(std::string_view text) {
  NoisePrivateKey k;
  Status st = k.LoadHex(text);
  if (!st.ok()) return st;
  k.Clamp();
  return k;
}

Result<NoisePrivateKey> NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  NoisePrivateKey k;
  Status st = k.LoadHex(text);
  if (!st.ok()) return st;
  // Clamping sets a bit in byte 31, so an all-zero key would stop being zero and IsZero could no
  // longer recognise it.
  if (!k.IsZero()) k.Clamp();
  return k;
}

Result<NoisePrivateKey> NoisePrivateKey::FromBase64(std::string_view text) {
  NoisePrivateKey k;
  Status st = k.LoadBase64(text);
  if (!st.ok()) return st;
  return k;
}

void NoisePrivateKey::Clamp() {
  // Clears the low three bits, making the scalar a multiple of 8: 0xff becomes 0xf8.
  b_[0] &= 248;
  // Clears the top bit and sets the next one: 0xff becomes 0x7f, and 0x00 becomes 0x40.
  b_[31] = (b_[31] & 127) | 64;
}

NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey pk;
  X25519Base(pk.data(), b_.data());
  return pk;
}

NoisePresharedKey NoisePresharedKey::FromBytes(const uint8_t* p) {
  NoisePresharedKey k;
  memcpy(k.b_.data(), p, NoiseKeySize);
  return k;
}

Result<NoisePresharedKey> NoisePresharedKey::FromHex(std::string_view text) {
  NoisePresharedKey k;
  Status st = k.LoadHex(text);
  if (!st.ok()) return st;
  return k;
}

Result<NoisePresharedKey> NoisePresharedKey::FromBase64(std::string_view text) {
  NoisePresharedKey k;
  Status st = k.LoadBase64(text);
  if (!st.ok()) return st;
  return k;
}

Result<std::pair<NoisePrivateKey, NoisePublicKey>> RandomKeyPair() {
  NoisePrivateKey sk;
  // Must succeed before the public key is derived; otherwise sk would still hold its initial
  // zeros.
  BM_RETURN_IF_ERROR(RandomFill(sk.data(), NoiseKeySize));
  NoisePublicKey pk = sk.PublicKey();
  return std::make_pair(sk, pk);
}

Result<NoisePresharedKey> RandomPSK() {
  NoisePresharedKey k;
  BM_RETURN_IF_ERROR(RandomFill(k.data(), NoiseKeySize));
  return k;
}

Result<NoisePrivateKey> NewEphemeralKey() {
  NoisePrivateKey sk;
  BM_RETURN_IF_ERROR(RandomFill(sk.data(), NoiseKeySize));
  sk.Clamp();
  return sk;
}

}  // namespace bm
