// `brindlemarctl show`: reads running nodes through their control sockets
// and reports them for a person (text) or a script (JSON).
#pragma once

#include <string>

#include "common/status.h"

namespace bm {

struct ShowOptions {
  std::string uapi_dir;     // where the sockets are
  std::string name;         // one node; empty: every socket in uapi_dir
  std::string config_file;  // the node's edge or super file; empty: look in config_dir
  std::string config_dir;   // searched for the node's file by NodeName and key
  bool json = false;
  int64_t now_nano = 0;  // Unix time the ages are measured against
};

// Appends the report to *out and problems worth a warning (a file that
// belongs to another node, an unreadable file) to *warnings.  Fails when no
// node could be read at all or one of several failed; the report of the
// others is still appended.  With a single node (a name, or an edge file
// naming it) the JSON is one object, otherwise an array (a super file names
// the super node's two sockets, "<NodeName>_v4" and "_v6").
Status RunShow(const ShowOptions& opt, std::string* out, std::string* warnings);

// Whether `name` can be a node name: a plain file name.
bool IsPlainNodeName(const std::string& name);

}  // namespace bm
