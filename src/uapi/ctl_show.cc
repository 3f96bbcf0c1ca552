#include "uapi/ctl_show.h"

#include <vector>

#include "common/config.h"
#include "common/edge_file_lookup.h"
#include "noise/keys.h"
#include "uapi/node_view.h"
#include "uapi/uapi_client.h"
#include "uapi/uapi_listener.h"

namespace bm {

namespace {

// Reads one node and names its peers from the best edge file available.
Result<NodeView> ReadNode(const ShowOptions& opt, const std::string& name, const EdgeConfig* given,
                          std::string* warnings) {
  const std::string path = UAPISocketPath(opt.uapi_dir, name);
  auto raw = UapiGetRaw(path);
  if (!raw.ok()) return raw.status();
  auto st = ParseUapiGetReply(*raw);
  SecureWipe(raw->data(), raw->size());  // the answer carries the private key
  if (!st.ok()) return Status::Wrap(path + ": ", st.status());

  if (given) {
    if (!EdgeFileBelongsTo(*given, *st)) {
      *warnings += "warning: " + opt.edge_file + " is not the edge file of node " + name +
                   " (its PrivKey gives another public key); peer IDs may be wrong\n";
    }
    return MakeNodeView(name, *st, given, opt.edge_file);
  }
  for (const FoundEdgeFile& f : FindEdgeFilesByNodeName(opt.config_dir, name)) {
    if (EdgeFileBelongsTo(f.config, *st)) return MakeNodeView(name, *st, &f.config, f.path);
  }
  return MakeNodeView(name, *st, nullptr, "");
}

}  // namespace

bool IsPlainNodeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Status RunShow(const ShowOptions& opt, std::string* out, std::string* warnings) {
  EdgeConfig given;
  bool have_given = false;
  std::string one = opt.name;
  if (!opt.edge_file.empty()) {
    Status s = ReadYaml(opt.edge_file, &given);
    if (!s.ok()) return Status::Wrap("cannot read edge file " + opt.edge_file + ": ", s);
    have_given = true;
    if (one.empty()) one = given.NodeName;
  }
  std::vector<std::string> names;
  if (!one.empty()) {
    if (!IsPlainNodeName(one)) return Status::Invalid("not a node name: \"" + one + "\"");
    names.push_back(one);
  } else {
    auto listed = ListUapiSockets(opt.uapi_dir);
    if (!listed.ok()) return listed.status();
    if (listed->empty()) {
      return Status::NotFound("no control sockets in " + opt.uapi_dir +
                              ": no node is running, or it uses another directory (BM_UAPI_DIR, "
                              "--uapi-dir)");
    }
    names = std::move(*listed);
  }

  nlohmann::json all = nlohmann::json::array();
  Status first_error;
  int shown = 0;
  for (const std::string& name : names) {
    auto v = ReadNode(opt, name, have_given ? &given : nullptr, warnings);
    if (!v.ok()) {
      if (first_error.ok()) first_error = v.status();
      if (names.size() > 1) *warnings += "error: " + v.status().message() + "\n";
      continue;
    }
    if (opt.json) {
      all.push_back(NodeViewJson(*v, opt.now_nano));
    } else {
      if (shown > 0) *out += "\n";
      *out += RenderNodeText(*v, opt.now_nano);
    }
    ++shown;
  }
  if (opt.json) {
    if (!one.empty()) {
      if (!all.empty()) *out += all[0].dump(2) + "\n";
    } else {
      *out += all.dump(2) + "\n";
    }
  }
  return first_error;
}

}  // namespace bm
