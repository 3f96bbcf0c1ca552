#include "gencfg/example_conf.h"
#include "modes/modes.h"

namespace bm {

Status RunSuper(const std::string&, bool, bool example, const std::string&) {
  if (example) {
    PrintExampleSuperConf();
    return Status::OK();
  }
  return Status::Unsupported("super mode is not available in this build yet");
}

}  // namespace bm
