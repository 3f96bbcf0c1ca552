/*
 * Makes and checks the signed token that accompanies a report post. SignPostToken serialises the
 * claims, encodes header and claims as base64url and appends an HMAC over that text.
 * VerifyPostToken works in the opposite direction, and its order matters: it splits the token,
 * picks the digest from the header, compares the signature, and only then parses the claims and
 * tests their times. Failures come back as a Status, and no state is kept between calls.
 */
#include "wire/post_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace bm {

namespace {

using ojson = nlohmann::ordered_json;

// The index is the 6-bit value. B64UrlDecode spells out the same mapping as ranges, so the two
// must change together.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64UrlEncode(std::string_view in) {
  std::string out;
  // This is the padded length, an upper bound: one input byte reserves 4 characters and uses 2.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  // One leftover byte gives two characters and two give three, with no "=" added. For "x" (120), v
  // is 120 << 16, giving indexes 30 and 0: "eA".
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64Url[v >> 18];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

// Unpadded or padded base64url.
Result<std::string> B64UrlDecode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (in.size() % 4 == 1) return Status::Invalid("token: bad base64url segment");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // `acc` is never cleared; old bits move out at the top and the 0xFF mask hides the rest. For
  // "eA", 30 then 0 make 1920 with 12 bits held; 4 remain, and 1920 >> 4 is 120, "x".
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return Status::Invalid("token: bad base64url segment");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE has room for the longest digest used here, SHA-512 with 64 bytes; `len`
  // receives the real size.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return Status::Error("token: HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<ojson> ParseObject(std::string_view text, const char* what) {
  try {
    // With exceptions off, bad syntax yields a discarded value. Valid JSON that is not an object,
    // such as [1], is refused too, because callers look up keys.
    ojson j = ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      return Status::Invalid(std::string("token: malformed ") + what);
    }
    return j;
  } catch (const std::exception& e) {
    return Status::Invalid(std::string("token: malformed ") + what);
  }
}

// A NumericDate: any JSON number, seconds since the Unix epoch.
Status ReadDate(const ojson& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  // Absent and null leave *out untouched, so the caller's initial 0 keeps meaning "not set".
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_number())
    return Status::Invalid(std::string("token: claim ") + key + " is not a number");
  // Reading as double admits fractions, which the cast below cuts toward zero: 1000.9 becomes
  // 1000. The bounds lie just inside the int64_t range (about 9.22e18), since casting a larger
  // double is undefined.
  double d = it->get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
    return Status::Invalid(std::string("token: claim ") + key + " is out of range");
  }
  *out = static_cast<int64_t>(d);
  return Status::OK();
}

Status ReadText(const ojson& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (it->is_string()) {
    *out = it->get<std::string>();
    return Status::OK();
  }
  // The audience may also be a list of texts.
  if (std::string_view(key) == "aud" && it->is_array()) {
    // A list becomes one text, so ["a","b"] is stored as "a,b"; one element that is not a text
    // rejects the whole claim.
    std::string joined;
    for (const auto& e : *it) {
      if (!e.is_string()) return Status::Invalid("token: claim aud is not a text");
      if (!joined.empty()) joined += ",";
      joined += e.get<std::string>();
    }
    *out = joined;
    return Status::OK();
  }
  return Status::Invalid(std::string("token: claim ") + key + " is not a text");
}

}  // namespace

std::string PostBodyHash(std::string_view body) {
  // A SHA3-512 digest is exactly 64 bytes, which Base64 turns into 88 characters.
  unsigned char md[64];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha3_512(), nullptr);
  return Base64Encode(md, len);
}

std::string ClaimsToJson(const API_report_peerinfo_jwt_claims& c) {
  // The ordered type writes keys in insertion order. Moving a line here changes the signed bytes
  // and with them the token.
  ojson j = ojson::object();
  j["PostCount"] = c.PostCount;
  j["BodyHash"] = c.BodyHash;
  if (!c.aud.empty()) j["aud"] = c.aud;
  if (c.exp != 0) j["exp"] = c.exp;
  if (!c.jti.empty()) j["jti"] = c.jti;
  if (c.iat != 0) j["iat"] = c.iat;
  if (!c.iss.empty()) j["iss"] = c.iss;
  if (c.nbf != 0) j["nbf"] = c.nbf;
  if (!c.sub.empty()) j["sub"] = c.sub;
  // The output has no spaces or line breaks. Invalid UTF-8 is replaced by U+FFFD instead of
  // throwing, so such a text does not read back unchanged.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::string> SignPostToken(const API_report_peerinfo_jwt_claims& claims,
                                  std::string_view key) {
  std::string signing_input =
      B64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + B64UrlEncode(ClaimsToJson(claims));
  // The HMAC covers the encoded text including the dot, not the raw JSON.
  Result<std::string> mac = Hmac(EVP_sha256(), key, signing_input);
  if (!mac.ok()) return mac.status();
  return signing_input + "." + B64UrlEncode(*mac);
}

Result<API_report_peerinfo_jwt_claims> VerifyPostToken(std::string_view token, std::string_view key,
                                                       int64_t now_unix) {
  size_t d1 = token.find('.');
  // Without a first dot, d2 becomes npos as well, so the next test catches zero, one and more than
  // two dots.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Status::Invalid("token: contains an invalid number of segments");
  }
  Result<std::string> header_text = B64UrlDecode(token.substr(0, d1));
  if (!header_text.ok()) return header_text.status();
  Result<ojson> header = ParseObject(*header_text, "header");
  if (!header.ok()) return header.status();
  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) {
    return Status::Invalid("token: header names no signing method");
  }
  std::string alg = alg_it->get<std::string>();
  // The token chooses only among three HMAC digests; any other name returns before a MAC is
  // computed.
  const EVP_MD* md = nullptr;
  if (alg == "HS256")
    md = EVP_sha256();
  else if (alg == "HS384")
    md = EVP_sha384();
  else if (alg == "HS512")
    md = EVP_sha512();
  else
    return Status::Invalid("token: signing method " + alg + " is not accepted");

  Result<std::string> sig = B64UrlDecode(token.substr(d2 + 1));
  if (!sig.ok()) return sig.status();
  // The MAC is taken over the text as received, so key order and spacing used by another signer do
  // not matter.
  Result<std::string> want = Hmac(md, key, token.substr(0, d2));
  if (!want.ok()) return want.status();
  // The length test must come first: CRYPTO_memcmp reads want->size() bytes from both sides.
  if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return Status::Invalid("token: signature is invalid");
  }

  Result<std::string> claims_text = B64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!claims_text.ok()) return claims_text.status();
  Result<ojson> cj = ParseObject(*claims_text, "claims");
  if (!cj.ok()) return cj.status();
  API_report_peerinfo_jwt_claims c;
  if (auto it = cj->find("PostCount"); it != cj->end() && !it->is_null()) {
    // Only a non-negative integer literal passes: 5 is accepted, -1 and 5.0 are not. An absent
    // count stays 0.
    if (!it->is_number_unsigned()) return Status::Invalid("token: PostCount is not a count");
    c.PostCount = it->get<uint64_t>();
  }
  if (auto it = cj->find("BodyHash"); it != cj->end() && !it->is_null()) {
    if (!it->is_string()) return Status::Invalid("token: BodyHash is not a text");
    c.BodyHash = it->get<std::string>();
  }
  BM_RETURN_IF_ERROR(ReadText(*cj, "aud", &c.aud));
  BM_RETURN_IF_ERROR(ReadText(*cj, "jti", &c.jti));
  BM_RETURN_IF_ERROR(ReadText(*cj, "iss", &c.iss));
  BM_RETURN_IF_ERROR(ReadText(*cj, "sub", &c.sub));
  BM_RETURN_IF_ERROR(ReadDate(*cj, "exp", &c.exp));
  BM_RETURN_IF_ERROR(ReadDate(*cj, "iat", &c.iat));
  BM_RETURN_IF_ERROR(ReadDate(*cj, "nbf", &c.nbf));

  // A negative argument selects the system clock; 0 is taken as a real time.
  if (now_unix < 0) now_unix = static_cast<int64_t>(::time(nullptr));
  // The limits are inclusive: exp 1000 passes at 1000 and fails at 1001, while nbf 500 passes at
  // 500 and fails at 499.
  if (c.exp != 0 && now_unix > c.exp) return Status::Invalid("token: token is expired");
  if (c.iat != 0 && now_unix < c.iat) return Status::Invalid("token: token used before issued");
  if (c.nbf != 0 && now_unix < c.nbf) return Status::Invalid("token: token is not valid yet");
  // PostCount and BodyHash are returned as read; comparing them with the post is left to the
  // caller.
  return c;
}

}  // namespace bm
