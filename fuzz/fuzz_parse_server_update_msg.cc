// Fuzz target: ServerUpdateMsg decoding.
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckBinary(data, size, bm::ParseServerUpdateMsg);
  return 0;
}
