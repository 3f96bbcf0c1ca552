/*
 * Makes private and pre-shared keys as Base64 text and derives the public key from a private key's
 * text; failures of the random source or the decoder return as a Status with context put in front.
 */
#include "noise/key_tool.h"

#include "noise/keys.h"

namespace bm {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: for " k\n", b and e are both 1 and the length is
  // 1.
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> GeneratePrivateKeyText() {
  auto kp = RandomKeyPair();
  if (!kp.ok()) return Status::Wrap("cannot make a key: ", kp.status());
  kp->first.Clamp();
  return kp->first.ToBase64();
}

Result<std::string> GeneratePresharedKeyText() {
  auto k = RandomPSK();
  if (!k.ok()) return Status::Wrap("cannot make a key: ", k.status());
  return k->ToBase64();
}

Result<std::string> PublicKeyTextOf(std::string_view private_text) {
  std::string_view text = TrimBlanks(private_text);
  if (text.empty()) return Status::Invalid("no private key on standard input");
  // The outer blanks are gone by now, so one found here lies inside the text, as between two keys.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Status::Invalid("expected one private key, found several words");
  }
  auto sk = NoisePrivateKey::FromBase64(text);
  if (!sk.ok()) {
    return Status::Invalid("not a private key (44 characters of standard Base64 expected): " +
                           sk.status().message());
  }
  return sk->PublicKey().ToBase64();
}

}  // namespace bm
