// The token that authenticates an edge's report post: a compact JSON Web
// Token signed with HMAC under the edge's 32-byte JWTSecret, whose claims
// bind the post counter and the SHA3-512 digest of the exact posted body.
//
// Signing always uses HS256 with the header {"alg":"HS256","typ":"JWT"}.
// Verification accepts HS256, HS384 and HS512 under the key and refuses every
// other algorithm, "none" included; the signature is compared in constant
// time.  Registered time claims that are present (exp, nbf, iat) are checked
// against the current time; absent ones always pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace bm {

struct API_report_peerinfo_jwt_claims {
  uint64_t PostCount = 0;
  std::string BodyHash;  // PostBodyHash() of the posted bytes

  // Registered claims; empty or 0 means absent and is left out of the JSON
  // (the edge leaves them all empty).
  std::string aud;
  int64_t exp = 0;
  std::string jti;
  int64_t iat = 0;
  std::string iss;
  int64_t nbf = 0;
  std::string sub;

  bool operator==(const API_report_peerinfo_jwt_claims&) const = default;
};

// Standard Base64 of the SHA3-512 digest of `body`.
std::string PostBodyHash(std::string_view body);

// The claims as JSON: {"PostCount":N,"BodyHash":"..."} plus any registered
// claims that are set.
std::string ClaimsToJson(const API_report_peerinfo_jwt_claims& claims);

// "header.claims.signature" (unpadded base64url parts), HS256 under `key`.
Result<std::string> SignPostToken(const API_report_peerinfo_jwt_claims& claims,
                                  std::string_view key);

// Checks the algorithm, the signature and the time claims (`now_unix` in
// seconds; by default the current time) and returns the claims.
Result<API_report_peerinfo_jwt_claims> VerifyPostToken(std::string_view token, std::string_view key,
                                                       int64_t now_unix = -1);

}  // namespace bm
