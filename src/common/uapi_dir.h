// The directory in which control sockets are created.  Process-wide; the
// entry point replaces the default with "BM_UAPI_DIR" when that is set and
// non-empty, before any mode starts.
#pragma once

#include <string>

namespace bm {

constexpr char kDefaultUapiDir[] = "/var/run/sablewick";

// Thread-safe.  An empty `dir` restores the default.
void SetUapiDir(const std::string& dir);
std::string UapiDir();

}  // namespace bm
