// Fuzz target: decoding of the report post body (lists, maps, nested records).
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckBinary(data, size, bm::ParseAPI_report_peerinfo);
  return 0;
}
