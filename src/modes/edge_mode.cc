#include "modes/modes.h"

namespace bm {

Status RunEdge(const std::string&, bool, bool, const std::string&) {
  return Status::Unsupported("edge mode is not available in this build yet");
}

}  // namespace bm
