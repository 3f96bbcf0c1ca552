// An edge configuration file through the edge's loader and checks (see
// config_fuzz.h).
#include "config_fuzz.h"

// libFuzzer calls this once before the first input, so no loader message gets out.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bm::fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The record type is spelled out because no function parameter lets the compiler deduce it.
  bm::fuzz::CheckConfigLoad<bm::EdgeConfig>(
      data, size, bm::ConfigKind::kEdge,
      [](const std::string& p, std::vector<bm::ConfigProblem>* pr) {
        return bm::LoadEdgeConfig(p, pr);
      },
      bm::EdgeConfigToYaml,
      [](const std::string& p, const bm::EdgeConfig& c, const bm::KeyIndex& i, unsigned m) {
        return bm::CheckEdgeRecord(p, c, i, m);
      });
  return 0;
}
