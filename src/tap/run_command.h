// Running a host program with an argument vector (no shell involved) and
// capturing its combined standard output and error.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace bm::tap {

struct CommandResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // standard output and error, interleaved
};

// Runs argv[0] found through PATH.  Fails only when the program could not be
// started; a non-zero exit is reported in exit_status.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// Runs it and turns a failure (not started, or non-zero exit) into an error
// whose text is the combined output (or the start error).
Status RunCommandChecked(const std::vector<std::string>& argv);

}  // namespace bm::tap
