// The post-start command of a node: split like a shell would (no shell is
// run), executed once with a few identity variables added to the
// environment, its standard output and error captured together.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "common/vertex.h"

namespace bm {

struct EnvVar {
  std::string name;
  std::string value;
};

// The variables an edge hands to its post-start command: BM_MODE,
// BM_NODE_NAME, the six BM_NODE_ID_* forms of `node_id` and the four
// BM_INTERFACE_* values (`mac_addr` is the interface's derived MAC in
// "aa:bb:cc:dd:ee:ff" form).
std::vector<EnvVar> EdgePostScriptEnv(const std::string& node_name, Vertex node_id,
                                      const std::string& itype, const std::string& iname,
                                      const std::string& mac_prefix, const std::string& mac_addr);

// Runs argv[0] (looked up in PATH when it has no "/") with the remaining
// words as arguments, in the process environment extended by `extra` (an
// inherited variable of the same name is replaced), and waits for it.
// Standard output and error are captured together into `*output`.  The
// child gets no descriptors of this process other than 0, 1 and 2.
// A start failure or a non-zero exit (or death by signal) is an error.
Status RunCaptured(const std::vector<std::string>& argv, const std::vector<EnvVar>& extra,
                   std::string* output);

// The whole post-start step: split `script`; with `log_internal` print
// "PostScript: [words]" and afterwards "PostScript output: ..."; run it.
// An empty word list runs nothing and succeeds.  Errors:
//   "error parse PostScript <split error>"
//   "PostScript [words] failed: <reason>"
Status RunPostScript(const std::string& script, const std::vector<EnvVar>& extra,
                     bool log_internal);

}  // namespace bm
