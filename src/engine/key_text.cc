#include "engine/key_text.h"

#include <cstring>

#include "common/base64.h"

namespace bm {
namespace {

Result<std::string> Decode32(const std::string& text) {
  Result<std::string> raw = Base64Decode(text);
  if (!raw.ok()) return raw.status();
  std::string out(32, '\0');
  std::memcpy(out.data(), raw->data(), std::min<size_t>(raw->size(), 32));
  // Usually a private or preshared key: leave no copy in freed memory.
  SecureWipe(raw->data(), raw->size());
  return out;
}

}  // namespace

Result<NoisePublicKey> Str2PubKey(const std::string& text) {
  if (text.empty()) return Status::Invalid("empty public key string");
  Result<std::string> b = Decode32(text);
  if (!b.ok()) return b.status();
  return NoisePublicKey::FromBytes(reinterpret_cast<const uint8_t*>(b->data()));
}

Result<NoisePrivateKey> Str2PriKey(const std::string& text) {
  if (text.empty()) return Status::Invalid("empty private key string");
  Result<std::string> b = Decode32(text);
  if (!b.ok()) return b.status();
  NoisePrivateKey k = NoisePrivateKey::FromBytes(reinterpret_cast<const uint8_t*>(b->data()));
  SecureWipe(b->data(), b->size());
  return k;
}

Result<NoisePresharedKey> Str2PSKey(const std::string& text) {
  if (text.empty()) return NoisePresharedKey();
  Result<std::string> b = Decode32(text);
  if (!b.ok()) return b.status();
  NoisePresharedKey k = NoisePresharedKey::FromBytes(reinterpret_cast<const uint8_t*>(b->data()));
  SecureWipe(b->data(), b->size());
  return k;
}

}  // namespace bm
