// The built-in example configurations of both roles.
//
// They are printed by `-example` so that an operator can start from a
// working file, serve as the base of the configuration generators when no
// template file is named, and are the program's table of suggested
// settings.  The demo variant describes a small network (edges 1 and 2
// around a super node, on loopback); the plain variant empties every
// per-network list so a generator can fill in its own.
//
// The example keys (common/example_keys.h) are public knowledge: fine for a
// loopback demo, never for a real network.
#pragma once

#include <string>
#include <utility>

#include "common/config.h"
#include "common/example_keys.h"  // IsExampleKey
#include "common/status.h"

namespace bm {

// The text of the note returned when the built-in example is used.
inline constexpr const char* kNoPathProvided = " : no path provided";

// The edge file at `templatePath` if it is non-empty and reads and decodes,
// with an OK status; otherwise the built-in example (demo variant if
// `getDemo`) with the status " : no path provided", which only says that
// the built-in example was used.
std::pair<EdgeConfig, Status> GetExampleEdgeConf(const std::string& templatePath, bool getDemo);
// The same for the super file.  Every call of the built-in example draws
// fresh management passwords.
std::pair<SuperConfig, Status> GetExampleSuperConf(const std::string& templatePath, bool getDemo);

// YAML text of the demo variants, as printed by `-example`.
std::string ExampleEdgeConfYaml();
std::string ExampleSuperConfYaml();
// Write that text to standard output, nothing added.
void PrintExampleEdgeConf();
void PrintExampleSuperConf();

}  // namespace bm
