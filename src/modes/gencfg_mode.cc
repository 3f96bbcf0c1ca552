/*
 * Runs the configuration generators and prints the text they leave in `out`, even on an error,
 * whose status goes back to the caller.
 */
#include "common/logger.h"
#include "gencfg/gen_nm.h"
#include "gencfg/gen_sm.h"
#include "modes/modes.h"

namespace bm {

Status RunGencfgSuper(const std::string& config, bool example) {
  std::string out;
  Status st = GenSuperCfg(config, example, &out);
  StdoutWrite(out);
  return st;
}

Status RunGencfgStatic(const std::string& config, bool example, bool p2p) {
  std::string out;
  Status st = GenNMCfg(config, p2p, example, &out);
  StdoutWrite(out);
  return st;
}

}  // namespace bm
