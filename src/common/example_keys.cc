/*
 * Matches a key by its exact text against the example constants; IsExampleKey asks
 * IsExamplePrivateKey first, so a key added to the private list counts in both.
 */
#include "common/example_keys.h"

namespace bm {

bool IsExamplePrivateKey(const std::string& base64_key) {
  using namespace example_keys;
  for (const char* k : {kNode1Priv, kNode2Priv, kSuperV4Priv, kSuperV6Priv}) {
    if (base64_key == k) return true;
  }
  return false;
}

bool IsExampleKey(const std::string& base64_key) {
  using namespace example_keys;
  if (IsExamplePrivateKey(base64_key)) return true;
  for (const char* k : {kNode1Pub, kNode2Pub, kSuperV4Pub, kSuperV6Pub, kNode1PSK, kNode2PSK}) {
    if (base64_key == k) return true;
  }
  return false;
}

}  // namespace bm
