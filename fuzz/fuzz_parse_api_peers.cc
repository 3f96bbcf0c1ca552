// Fuzz target: the downloaded peer list (JSON).
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckJson(data, size, bm::ParseAPI_Peers,
                      [](const bm::API_Peers& p) { return bm::ToJson(p); });
  return 0;
}
