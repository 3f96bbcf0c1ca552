/*
 * Decodes the generated texts again with the key classes to check them, and checks that bad input
 * is refused with an error naming the cause.
 */
#include "noise/key_tool.h"

#include <gtest/gtest.h>

#include "noise/keys.h"

namespace bm {
namespace {

TEST(KeyTool, PublicKeyOfAGeneratedKeyIsTheLibrarysDerivation) {
  for (int i = 0; i < 8; ++i) {
    auto priv = GeneratePrivateKeyText();
    ASSERT_TRUE(priv.ok());
    ASSERT_EQ(priv->size(), 44u);
    auto sk = NoisePrivateKey::FromBase64(*priv);
    ASSERT_TRUE(sk.ok());
    // Stored clamped, so the file holds the same bytes X25519 uses.
    NoisePrivateKey clamped = *sk;
    // Clamping twice equals clamping once, so the copy stays equal only if the decoded key was
    // clamped already.
    clamped.Clamp();
    EXPECT_TRUE(clamped.Equals(*sk));
    auto pub = PublicKeyTextOf(*priv);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, sk->PublicKey().ToBase64());
    // As piped from `echo` or a file.
    EXPECT_EQ(*PublicKeyTextOf(" " + *priv + "\r\n"), *pub);
  }
  EXPECT_NE(*GeneratePrivateKeyText(), *GeneratePrivateKeyText());
}

TEST(KeyTool, PresharedKeysAre32RandomBytes) {
  auto a = GeneratePresharedKeyText(), b = GeneratePresharedKeyText();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(NoisePresharedKey::FromBase64(*a).ok());
  EXPECT_NE(*a, *b);
}

TEST(KeyTool, PubkeyRefusesWhatIsNotOneKey) {
  std::string key = *GeneratePrivateKeyText();
  // `error` is a fragment the message must contain. "AAAA" is valid Base64 for 3 bytes, and its
  // "32 bytes" can only come from the decoder's message, appended to the tool's own. The 64
  // letters decode to 48 bytes, so their length is what rules them out.
  struct {
    std::string in;
    const char* error;
  } cases[] = {
      {"", "no private key"},
      {" \n", "no private key"},
      {"AAAA", "32 bytes"},
      {key.substr(0, 43), "not a private key"},
      {key + "AAAA", "not a private key"},
      {key.substr(0, 10) + "!" + key.substr(11), "not a private key"},
      {key + "\n" + key + "\n", "several"},
      {std::string(64, 'a'), "not a private key"},  // the control socket's hex form
  };
  for (const auto& c : cases) {
    auto r = PublicKeyTextOf(c.in);
    // Ends the test at the first accepted input, since the next check needs an error message.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_NE(r.status().message().find(c.error), std::string::npos)
        << c.in << ": " << r.status().message();
  }
}

}  // namespace
}  // namespace bm
