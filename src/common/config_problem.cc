/*
 * Formats configuration problems as text and reduces a list of them to one status for start-up.
 */
#include "common/config_problem.h"

#include <cstdio>

namespace bm {

std::string ConfigProblem::ToString() const {
  std::string out = file;
  if (line > 0) out += ":" + std::to_string(line);
  out += ": ";
  if (!key.empty()) out += key + ": ";
  if (level == Level::kWarning) out += "warning: ";
  out += message;
  return out;
}

bool HasConfigErrors(const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& p : problems) {
    if (p.is_error()) return true;
  }
  return false;
}

Status ReportConfigProblems(const std::vector<ConfigProblem>& problems) {
  const ConfigProblem* first = nullptr;
  for (const ConfigProblem& p : problems) {
    // The first error is held back from standard error because the returned status carries it to
    // the caller; later errors fail the null test and are printed with the warnings.
    if (p.is_error() && first == nullptr) {
      first = &p;
      continue;
    }
    std::fprintf(stderr, "%s\n", p.ToString().c_str());
  }
  std::fflush(stderr);
  if (first == nullptr) return Status::OK();
  return Status::Invalid(first->ToString());
}

}  // namespace bm
