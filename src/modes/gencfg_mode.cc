#include "modes/modes.h"

namespace bm {

Status RunGencfgSuper(const std::string&, bool) {
  return Status::Unsupported("gencfg super mode is not available in this build yet");
}

Status RunGencfgStatic(const std::string&, bool, bool p2p) {
  return Status::Unsupported(std::string("gencfg ") + (p2p ? "p2p" : "static") +
                             " mode is not available in this build yet");
}

}  // namespace bm
