#include "modes/modes.h"

namespace bm {

Status RunSuper(const std::string&, bool, bool, const std::string&) {
  return Status::Unsupported("super mode is not available in this build yet");
}

}  // namespace bm
