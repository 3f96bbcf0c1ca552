// Fuzz target: PingMsg decoding (including the instant and its text form).
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckBinary(data, size, bm::ParsePingMsg);
  return 0;
}
