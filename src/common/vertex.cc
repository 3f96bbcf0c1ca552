/*
 * Gives the reserved identifiers their words and writes other values in decimal; the 16-bit value
 * is promoted to a wider integer first.
 */
#include "common/vertex.h"

namespace bm {

std::string VertexToString(Vertex v) {
  switch (v) {
    case NodeID_Broadcast:
      return "Boardcast";
    case NodeID_Spread:
      return "Spread";
    case NodeID_SuperNode:
      return "Super";
    case NodeID_Invalid:
      return "Invalid";
    default:
      return std::to_string(v);
  }
}

}  // namespace bm
