// The built-in example configurations of both roles.
//
// They are printed by `-example` so that an operator can start from a
// working file, serve as the base of the configuration generators when no
// template file is named, and are the program's table of suggested
// settings.  The demo variant describes a small network (edges 1 and 2
// around a super node, on loopback); the plain variant empties every
// per-network list so a generator can fill in its own.
//
// The example keys form one consistent network: the edge's PrivKey belongs
// to the super example's Node_01, the super's PrivKeyV4/V6 to the edge's
// PubKeyV4/V6, and the preshared keys match.  They are public knowledge:
// fine for a loopback demo, never for a real network (see IsExampleKey).
#pragma once

#include <string>
#include <utility>

#include "common/config.h"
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

// Whether `base64_key` is one of the built-in example keys (private,
// public or preshared).  Start-up code can warn when a real node runs with
// one of them.
bool IsExampleKey(const std::string& base64_key);

}  // namespace bm
