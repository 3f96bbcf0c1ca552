#include "common/logger.h"
#include "gencfg/gen_nm.h"
#include "modes/modes.h"

namespace bm {

Status RunGencfgSuper(const std::string&, bool) {
  return Status::Unsupported("gencfg super mode is not available in this build yet");
}

Status RunGencfgStatic(const std::string& config, bool example, bool p2p) {
  std::string out;
  Status st = GenNMCfg(config, p2p, example, &out);
  StdoutWrite(out);
  return st;
}

}  // namespace bm
