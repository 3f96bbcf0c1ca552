// One problem found in a configuration file, tied to the file, the line
// and the key it concerns.
//
// Printed as "file:line: key: problem"; a warning reads
// "file:line: key: warning: problem".  The line is left out when a problem
// has none (a key that is absent, the file's permissions), and so is the
// key when a problem concerns the whole file (a YAML syntax error).
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace bm {

struct ConfigProblem {
  enum class Level { kError, kWarning };

  Level level = Level::kError;
  std::string file;
  int line = 0;         // 1-based; 0: not tied to a line
  std::string key;      // the key's path, e.g. "Peers[1].PubKey"; may be empty
  std::string message;  // what is wrong, without file, line or key

  bool is_error() const { return level == Level::kError; }
  std::string ToString() const;
};

// Whether any of `problems` is an error.
bool HasConfigErrors(const std::vector<ConfigProblem>& problems);

// The start-up form of a check's outcome: every warning is printed on
// standard error ("warning: " is part of its text), and the first error,
// if any, is returned as an Invalid status whose message is that problem's
// full text.  Further errors are printed before it returns.
Status ReportConfigProblems(const std::vector<ConfigProblem>& problems);

}  // namespace bm
