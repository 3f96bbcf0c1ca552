#include "modes/modes.h"

namespace bm {

Status RunSolve(const std::string&, bool) {
  return Status::Unsupported("solve mode is not available in this build yet");
}

}  // namespace bm
