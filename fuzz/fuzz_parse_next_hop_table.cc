// Fuzz target: the downloaded next-hop table (JSON).
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckJson(data, size, bm::ParseNextHopTable, bm::NextHopTableToJson);
  return 0;
}
