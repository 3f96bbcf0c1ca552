// Fuzz target: post token verification must refuse garbage without crashing.
#include "wire/post_token.h"
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, 'k');
  auto r = bm::VerifyPostToken(bm::fuzz::Input(data, size), key, 1000);
  (void)r;
  return 0;
}
