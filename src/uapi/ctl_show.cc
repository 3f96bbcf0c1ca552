/*
 * Builds one report from running nodes by querying each control socket and matching the reply to a
 * configuration file that can name the peers. RunShow settles the list of nodes first: an explicit
 * name, else the NodeName in the given file, else every socket found. ReadNode then fetches,
 * parses and labels them one at a time. A node that fails does not stop the loop; the first error
 * is kept and returned after the rest are rendered.
 */
#include "uapi/ctl_show.h"

#include <optional>
#include <vector>

#include "common/config.h"
#include "common/config_lookup.h"
#include "noise/keys.h"
#include "uapi/node_view.h"
#include "uapi/uapi_client.h"
#include "uapi/uapi_listener.h"

namespace bm {

namespace {

// The file named with --config, read as whichever kind it is.
struct GivenFile {
  bool super = false;
  EdgeConfig edge;
  SuperConfig sup;
  const std::string& NodeName() const { return super ? sup.NodeName : edge.NodeName; }
};

// Tries the edge format first and the super format only if that gave no private key. A file that
// parses as edge but has no key in either format still comes back as an edge file, and a failure
// carries the edge parser's error.
Result<GivenFile> ReadGivenFile(const std::string& path) {
  GivenFile g;
  Status es = ReadYaml(path, &g.edge);
  if (es.ok() && !g.edge.PrivKey.empty()) return g;
  if (ReadYaml(path, &g.sup).ok() && (!g.sup.PrivKeyV4.empty() || !g.sup.PrivKeyV6.empty())) {
    g.super = true;
    return g;
  }
  if (!es.ok()) return Status::Wrap("cannot read " + path + ": ", es);
  return g;
}

// The string must be strictly longer than the suffix, so a node called just "_v4" does not match
// and the base name is never empty.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names for the keys of node `name` from its own file in the
// configuration directory: an edge file with its NodeName, or for the
// "_v4"/"_v6" sockets of a super node, the super file.
std::optional<KeyNames> FindNames(const std::string& dir, const std::string& name,
                                  const UapiDeviceStatus& st) {
  // A matching NodeName is not enough, since several files may share it; the first one that also
  // fits the running node's status wins.
  for (const auto& f : FindConfigFilesByNodeName<EdgeConfig>(dir, name)) {
    if (FileBelongsTo(f.config, st)) return KeyNamesOf(f.config, f.path);
  }
  for (const char* suffix : {"_v4", "_v6"}) {
    if (!EndsWith(name, suffix)) continue;
    // Both suffixes have three characters: "hub_v4" gives "hub".
    std::string base = name.substr(0, name.size() - 3);
    for (const auto& f : FindConfigFilesByNodeName<SuperConfig>(dir, base)) {
      if (FileBelongsTo(f.config, st)) return KeyNamesOf(f.config, f.path);
    }
  }
  return std::nullopt;
}

// Reads one node and names its peers from the best file available.
Result<NodeView> ReadNode(const ShowOptions& opt, const std::string& name, const GivenFile* given,
                          std::string* warnings) {
  const std::string path = UAPISocketPath(opt.uapi_dir, name);
  auto raw = UapiGetRaw(path);
  if (!raw.ok()) return raw.status();
  auto st = ParseUapiGetReply(*raw);
  // Done before the parse result is checked, so a reply that fails to parse is wiped as well.
  SecureWipe(raw->data(), raw->size());  // the answer carries the private key
  if (!st.ok()) return Status::Wrap(path + ": ", st.status());

  if (given) {
    bool mine = given->super ? FileBelongsTo(given->sup, *st) : FileBelongsTo(given->edge, *st);
    // A mismatch only warns; the given file still supplies the names.
    if (!mine) {
      *warnings += "warning: " + opt.config_file + " is not the file of node " + name +
                   " (its private key gives another public key); peer IDs may be wrong\n";
    }
    KeyNames names = given->super ? KeyNamesOf(given->sup, opt.config_file)
                                  : KeyNamesOf(given->edge, opt.config_file);
    return MakeNodeView(name, *st, &names);
  }
  std::optional<KeyNames> names = FindNames(opt.config_dir, name, *st);
  return MakeNodeView(name, *st, names ? &*names : nullptr);
}

}  // namespace

// The name becomes part of a socket path, so it must stay a single component, and a NUL would cut
// the path short in C calls.
bool IsPlainNodeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Status RunShow(const ShowOptions& opt, std::string* out, std::string* warnings) {
  std::optional<GivenFile> given;
  std::vector<std::string> names;
  if (!opt.name.empty()) names.push_back(opt.name);
  if (!opt.config_file.empty()) {
    auto g = ReadGivenFile(opt.config_file);
    if (!g.ok()) return g.status();
    given = std::move(*g);
    // A name given explicitly wins over the file's NodeName; the file then serves only to name
    // peers.
    if (names.empty() && given->super) {
      names = {given->NodeName() + "_v4", given->NodeName() + "_v6"};
    } else if (names.empty()) {
      names.push_back(given->NodeName());
    }
  }
  // Taken before the socket listing fills the names, so a directory holding a single socket still
  // gives a JSON array.
  const bool one = names.size() == 1;
  if (!names.empty()) {
    for (const std::string& n : names) {
      if (!IsPlainNodeName(n)) return Status::Invalid("not a node name: \"" + n + "\"");
    }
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
    auto v = ReadNode(opt, name, given ? &*given : nullptr, warnings);
    if (!v.ok()) {
      if (first_error.ok()) first_error = v.status();
      // With a single node the returned status already carries the message.
      if (names.size() > 1) *warnings += "error: " + v.status().message() + "\n";
      continue;
    }
    if (opt.json) {
      all.push_back(NodeViewJson(*v, opt.now_nano));
    } else {
      // Counts nodes shown, not nodes tried, so a failed first node leaves no leading blank line.
      if (shown > 0) *out += "\n";
      *out += RenderNodeText(*v, opt.now_nano);
    }
    ++shown;
  }
  if (opt.json) {
    // A single node that failed prints no JSON, while the array form prints even when it is empty.
    if (one) {
      if (!all.empty()) *out += all[0].dump(2) + "\n";
    } else {
      *out += all.dump(2) + "\n";
    }
  }
  return first_error;
}

}  // namespace bm
