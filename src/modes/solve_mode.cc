#include <cstdio>

#include "common/logger.h"
#include "modes/modes.h"
#include "routing/solve.h"

namespace bm {

Status RunSolve(const std::string& config, bool example) {
  std::string warning;
  Result<std::string> out = Solve(config, example, &warning);
  if (!out.ok()) return out.status();
  // The rows before a malformed line are solved; say so rather than
  // silently printing tables for part of the matrix.
  if (!warning.empty()) {
    fprintf(stderr, "Warning: %s; only the rows before it are used\n", warning.c_str());
  }
  StdoutWrite(*out);
  return Status::OK();
}

}  // namespace bm
