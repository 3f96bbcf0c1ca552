// Fuzz target: the downloaded parameters (JSON).
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckJson(data, size, bm::ParseAPI_SuperParams,
                      [](const bm::API_SuperParams& p) { return bm::ToJson(p); });
  return 0;
}
