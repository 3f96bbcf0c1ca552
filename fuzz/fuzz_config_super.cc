// A super-node configuration file through the super node's loader and checks (see
// config_fuzz.h).
#include "config_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bm::fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bm::fuzz::CheckConfigLoad<bm::SuperConfig>(
      data, size, bm::ConfigKind::kSuper,
      [](const std::string& p, std::vector<bm::ConfigProblem>* pr) {
        return bm::LoadSuperConfig(p, pr);
      },
      bm::SuperConfigToYaml,
      [](const std::string& p, const bm::SuperConfig& c, const bm::KeyIndex& i, unsigned m) {
        return bm::CheckSuperRecord(p, c, i, m);
      });
  return 0;
}
