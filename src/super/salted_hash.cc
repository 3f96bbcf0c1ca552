/*
 * Feeds the text and then the salt into one MD5 context and spells out the digest in hex, so the
 * result depends on both and on their order.
 */
#include "super/salted_hash.h"

#include <openssl/evp.h>

#include "common/random.h"

namespace bm {

std::string NewHashSalt() { return RandomStr(32); }

std::string SaltedStateHash(std::string_view json, std::string_view salt) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, json.data(), json.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xa7 gives "a" here and "7" on the next line.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace bm
