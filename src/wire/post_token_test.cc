/*
 * Checks the post token against fixed digests, a fixed token and an independent JWT library, then
 * against altered tokens and time limits. Most tests sign with the shared key, verify the result
 * and look at the outcome; the library test runs in both directions, so a mistake made equally in
 * signing and verifying would still show.
 */
#include "wire/post_token.h"

#include <gtest/gtest.h>
#include <jwt.h>

#include <cstdlib>

namespace bm {
namespace {

// 32 bytes, the length of a JWTSecret.
const std::string kKey(32, 'k');

TEST(PostTokenTest, BodyHashIsBase64Sha3_512) {
  EXPECT_EQ(
      PostBodyHash(""),
      "pp9zzKI6msXItWfcGFp1bpfJghZP4lhZ4NHcwUdcgKYVshI68fX5TBHj6UAsOsVY9QAZnZW20+MBdYWGKB3NJg==");
  EXPECT_EQ(
      PostBodyHash("abc"),
      "t1GFCxpXFopWk82SS2sJbgj2IYJ0RPcNiE9dAkDScS4Q4RbpGSrzyRp+xXZH45NAVzQLTPQI1aVlkvgnTuxT8A==");
}

TEST(PostTokenTest, SignsTheExpectedToken) {
  API_report_peerinfo_jwt_claims c;
  c.PostCount = 5;
  c.BodyHash = "x";
  // Unset registered claims must be missing from the JSON, since they would change the token
  // below.
  EXPECT_EQ(ClaimsToJson(c), R"({"PostCount":5,"BodyHash":"x"})");
  auto tok = SignPostToken(c, kKey);
  ASSERT_TRUE(tok.ok());
  // Header, claims and signature are pinned as text. The 32-byte MAC takes 43 characters without
  // padding.
  EXPECT_EQ(*tok,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJQb3N0Q291bnQiOjUsIkJvZHlIYXNoIjoieCJ9."
            "gGtpKp6M0V6EM9QFWWwQlwlBP5H862bmDghcJHiqdls");
  auto back = VerifyPostToken(*tok, kKey);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, c);
}

// Tokens made by an independent JWT library, in each accepted algorithm.
TEST(PostTokenTest, AcceptsHmacFamilyFromAnotherSigner) {
  for (jwt_alg_t alg : {JWT_ALG_HS256, JWT_ALG_HS384, JWT_ALG_HS512}) {
    jwt_t* j = nullptr;
    ASSERT_EQ(jwt_new(&j), 0);
    ASSERT_EQ(jwt_set_alg(j, alg, reinterpret_cast<const unsigned char*>(kKey.data()),
                          static_cast<int>(kKey.size())),
              0);
    jwt_add_grant_int(j, "PostCount", 77);
    jwt_add_grant(j, "BodyHash", "hash");
    char* s = jwt_encode_str(j);
    ASSERT_NE(s, nullptr);
    std::string token = s;
    // The library allocates the string and the caller frees it; `token` already holds a copy.
    free(s);
    jwt_free(j);
    auto c = VerifyPostToken(token, kKey);
    ASSERT_TRUE(c.ok()) << alg << " " << c.status().message();
    EXPECT_EQ(c->PostCount, 77u);
    EXPECT_EQ(c->BodyHash, "hash");
    // The same token under another key must fail, which shows that the key takes part in the
    // check.
    EXPECT_FALSE(VerifyPostToken(token, std::string(32, 'x')).ok());
  }
  // And the other library accepts ours.
  API_report_peerinfo_jwt_claims c;
  c.PostCount = 9;
  c.BodyHash = PostBodyHash("body");
  // Dereferencing without a check relies on signing to succeed; the test is about what the other
  // library makes of the token.
  std::string ours = *SignPostToken(c, kKey);
  jwt_t* j = nullptr;
  ASSERT_EQ(jwt_decode(&j, ours.c_str(), reinterpret_cast<const unsigned char*>(kKey.data()),
                       static_cast<int>(kKey.size())),
            0);
  EXPECT_EQ(jwt_get_grant_int(j, "PostCount"), 9);
  jwt_free(j);
}

TEST(PostTokenTest, RefusesForgedOrInvalidTokens) {
  API_report_peerinfo_jwt_claims c;
  c.PostCount = 1;
  c.BodyHash = "h";
  std::string good = *SignPostToken(c, kKey);
  // The first and last dots enclose the claims part, which is reused so that each case alters one
  // thing.
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string sig = good.substr(good.rfind('.') + 1);
  // {"alg":"none","typ":"JWT"}, {"alg":"RS256","typ":"JWT"}, {"typ":"JWT"}
  const std::string none = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0";
  const std::string rs256 = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string noalg = "eyJ0eXAiOiJKV1QifQ";
  // {"PostCount":2,"BodyHash":"h"}
  const std::string other_claims = "eyJQb3N0Q291bnQiOjIsIkJvZHlIYXNoIjoiaCJ9";
  // Each row breaks a different rule. In `good + "x"` the signature grows from 43 to 44
  // characters, which is valid base64url but decodes to 33 bytes, so the length test refuses it.
  struct {
    std::string token;
    const char* what;
  } cases[] = {
      {none + "." + payload + ".", "alg none, empty signature"},
      {none + "." + payload + "." + sig, "alg none with a signature"},
      {rs256 + "." + payload + "." + sig, "asymmetric algorithm"},
      {noalg + "." + payload + "." + sig, "no algorithm"},
      {good.substr(0, good.find('.') + 1) + other_claims + "." + sig, "tampered claims"},
      {good + "x", "tampered signature"},
      {good.substr(0, good.rfind('.')), "two segments"},
      {good + ".x", "four segments"},
      {"", "empty"},
      {"!!!." + payload + "." + sig, "bad base64url"},
  };
  for (const auto& t : cases) EXPECT_FALSE(VerifyPostToken(t.token, kKey).ok()) << t.what;
  // An empty key yields a different MAC and must not act as a wildcard.
  EXPECT_FALSE(VerifyPostToken(good, "").ok());
}

TEST(PostTokenTest, TimeClaims) {
  API_report_peerinfo_jwt_claims c;
  c.PostCount = 1;
  c.exp = 1000;
  c.nbf = 500;
  std::string tok = *SignPostToken(c, kKey);
  // Explicit times keep the test independent of the clock. Both limits are inclusive, so 1000
  // passes and 1001 does not.
  EXPECT_TRUE(VerifyPostToken(tok, kKey, 600).ok());
  EXPECT_TRUE(VerifyPostToken(tok, kKey, 1000).ok());
  EXPECT_FALSE(VerifyPostToken(tok, kKey, 1001).ok());
  EXPECT_FALSE(VerifyPostToken(tok, kKey, 499).ok());
  // Setting both to 0 removes them from the claims, leaving iat as the only limit tested.
  c.exp = c.nbf = 0;
  c.iat = 2000;
  tok = *SignPostToken(c, kKey);
  EXPECT_FALSE(VerifyPostToken(tok, kKey, 1999).ok());
  EXPECT_TRUE(VerifyPostToken(tok, kKey, 2000).ok());
}

}  // namespace
}  // namespace bm
