/*
 * Checks a parsed edge or super configuration and returns what it finds as a list of problems tied
 * to lines of the file. ReadIndexed fills the record, the KeyIndex and the file mode;
 * CheckEdgeRecord and CheckSuperRecord then run the small Check functions, which share one
 * Problems collector that turns key paths into lines through the index. The loaders stop at the
 * first failed basic check and hand the stricter ones to Finish, while CheckConfigFile gathers
 * both groups in one list. The order of the calls is the order of the problems.
 */
#include "common/config_check.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <set>

#include "common/base64.h"
#include "common/example_keys.h"
#include "common/format.h"
#include "common/logger.h"

namespace bm {
namespace {

constexpr Vertex kFirstReservedID = 0xFFFC;

// Collects problems of one file, finding the line of each key.
class Problems {
 public:
  Problems(const std::string& file, const KeyIndex& index) : file_(file), index_(index) {}

  void Error(const std::string& key, const std::string& msg) {
    Add(ConfigProblem::Level::kError, key, msg, index_.LineOf(key));
  }
  // A `line` of 0 or more replaces the lookup. CheckKeys needs this: an unknown key has no line of
  // its own in the index, and for a repeated key the lookup gives the first occurrence, not the
  // later one being reported.
  void Warn(const std::string& key, const std::string& msg, int line = -1) {
    Add(ConfigProblem::Level::kWarning, key, msg, line >= 0 ? line : index_.LineOf(key));
  }
  int LineOf(const std::string& key) const { return index_.LineOf(key); }
  const KeyIndex& index() const { return index_; }
  // Moves the list out, so call it last, once the checks have run.
  std::vector<ConfigProblem> Take() { return std::move(out_); }

 private:
  void Add(ConfigProblem::Level level, const std::string& key, const std::string& msg, int line) {
    out_.push_back({level, file_, line, key, msg});
  }

  // References, not copies: the path and the index must outlive the collector.
  const std::string& file_;
  const KeyIndex& index_;
  std::vector<ConfigProblem> out_;
};

enum class KeyKind { kPrivate, kPublic, kPreshared };

// Checks a key's text; returns whether it is a well-formed 32-byte key.
// `required`: an empty text is an error (it would be used).
bool CheckKey(Problems* p, const std::string& path, const std::string& text, KeyKind kind,
              bool required) {
  // An optional empty key also returns false, but without a problem, so false does not imply that
  // something was reported.
  if (text.empty()) {
    if (required) {
      p->Error(path,
               kind == KeyKind::kPrivate ? "empty private key string" : "empty public key string");
    }
    return false;
  }
  Result<std::string> raw = Base64Decode(text);
  if (!raw.ok()) {
    p->Error(path, "not a Base64 key: " + raw.status().message());
    return false;
  }
  size_t n = raw->size();
  // Wiped before the length test, so the early return below leaves no decoded key behind.
  OPENSSL_cleanse(raw->data(), raw->size());  // maybe a private key
  if (n != 32) {
    p->Error(path, StrFormat("a key is 32 bytes (44 Base64 characters); this one is %zu bytes", n));
    return false;
  }
  // An example private key is an error and stops a node; an example public or preshared key is
  // just a warning. Both still return true, because the key is well formed.
  if (kind == KeyKind::kPrivate && IsExamplePrivateKey(text)) {
    p->Error(path,
             "this is the example's private key, which everyone knows; make a key of your own "
             "with `brindlemarctl genkey` (its public key: `brindlemarctl pubkey`)");
  } else if (kind != KeyKind::kPrivate && IsExampleKey(text)) {
    p->Warn(path, "this is a key of the example network, which everyone knows");
  }
  return true;
}

// The control socket and log prefix are named after it: a plain file name.
void CheckNodeNameIsFileName(Problems* p, const std::string& name) {
  if (name == "." || name == "..") {
    p->Error("NodeName", "must be a plain file name, not \"" + name + "\"");
    return;
  }
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fall under the c < 0x20 test. The loop stops at the first bad character, so a name yields
  // at most one problem.
  for (unsigned char c : name) {
    if (c == '/') {
      p->Error("NodeName", "must be a plain file name without \"/\": \"" + name + "\"");
      return;
    }
    if (c < 0x20 || c == 0x7f) {
      p->Error("NodeName", "must not contain control characters");
      return;
    }
  }
}

void CheckNodeID(Problems* p, const std::string& path, Vertex id) {
  if (id >= kFirstReservedID) {
    p->Error(path, StrFormat("%u is a reserved node ID (65532 to 65535 are reserved)", id));
  }
}

// The port of "host:port" (IPv6 hosts in brackets), when it is numeric.
void CheckEndpointPort(Problems* p, const std::string& path, const std::string& endpoint) {
  // The last colon is the one that counts: "[::1]:8080" gives "8080", while "[::1]" gives "1]",
  // which is not all digits and is left alone.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return;
  std::string port = endpoint.substr(colon + 1);
  // Nine digits at most keep std::stol from throwing, since 999999999 fits even a 32-bit long.
  if (port.empty() || port.size() > 9 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return;  // a service name or an IPv6 address without port: the resolver decides
  }
  long v = std::stol(port);
  if (v < 1 || v > 65535) {
    p->Error(path, "port " + port + " out of range (1 to 65535)");
  }
}

void CheckListenPort(Problems* p, const std::string& path, int64_t port) {
  if (port < 0 || port > 65535) {
    p->Error(path, StrFormat("port %lld out of range (0 to 65535; 0 lets the system choose)",
                             static_cast<long long>(port)));
  }
}

bool EndsWith(const std::string& s, const char* suffix) {
  std::string x(suffix);
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// NaN and infinities anywhere; negative intervals, timeouts and cool-downs.
template <class Cfg>
void CheckFloats(Problems* p, const Cfg& cfg) {
  // The sign test goes by the end of the key path, so it also covers nested fields such as
  // "GraphRecalculateSetting.TimeoutCheckInterval". A new duration field whose name has none of
  // these endings gets the finiteness test alone.
  ForEachFloat(cfg, [p](const std::string& path, double v) {
    if (!std::isfinite(v)) {
      p->Error(path, "must be a finite number, not " + FormatFloat(v));
    } else if (v < 0 && (EndsWith(path, "Interval") || EndsWith(path, "Timeout") ||
                         EndsWith(path, "CoolDown") || EndsWith(path, "ConnNextTry") ||
                         EndsWith(path, "JitterTolerance"))) {
      p->Error(path, "must not be negative: " + FormatFloat(v));
    }
  });
}

// Lifetimes of cache entries: finite, above `floor`, at most a day.
void CheckCacheTimeout(Problems* p, const std::string& path, double v, double floor,
                       const char* why) {
  // Relies on CheckFloats running on the same record and on `path` ending in "Timeout"; otherwise
  // a negative value would pass unreported.
  if (!std::isfinite(v) || v < 0) return;  // CheckFloats has said so
  // The floor itself is refused and the upper bound is allowed: with a floor of 0.01, 0.01 fails,
  // 0.02 passes, 86400 passes and 86401 fails.
  if (!(v > floor)) {
    p->Error(path, StrFormat("must be above %s seconds (%s): %s", FormatFloat(floor).c_str(), why,
                             FormatFloat(v).c_str()));
  } else if (v > kMaxCacheTimeout) {
    p->Error(path, "must be at most 86400 seconds (one day): " + FormatFloat(v));
  }
}

void CheckKeys(Problems* p) {
  for (const KeyLocation& k : p->index().unknown) {
    p->Warn(k.path, "unknown key, ignored (misspelt?)", k.line);
  }
  for (const KeyLocation& k : p->index().repeated) {
    // at() throws if the path is missing, so the index must hold a line in `lines` for each path
    // in `repeated`.
    p->Warn(k.path,
            StrFormat("given again (first at line %d); the first value is used",
                      p->index().lines.at(k.path)),
            k.line);
  }
}

void CheckMode(Problems* p, unsigned mode) {
  // Looks at the read bit for others alone: 0644 warns, 0640 does not. An unknown mode of 0 has no
  // bits set and stays silent. The empty key stands for the file as a whole.
  if (mode & S_IROTH) {
    p->Warn("",
            "readable by every user of this machine although it holds a private key; "
            "make it readable by its owner only (chmod 600)");
  }
}

// Duplicate detection over a list, reporting the later entry.
class SeenOnce {
 public:
  // Returns the path of the earlier entry with `value`, or "" (and records
  // this one) when it is the first.
  std::string Add(const std::string& value, const std::string& path) {
    // emplace leaves an existing entry untouched, so with the same value at Peers[0], Peers[2] and
    // Peers[3], both later ones are told of Peers[0]. Paths must not be empty, as "" means first
    // seen.
    auto [it, fresh] = seen_.emplace(value, path);
    return fresh ? "" : it->second;
  }

 private:
  std::map<std::string, std::string> seen_;
};

// `own_id` is null for a super file, which skips the comparison with the node's own ID. Each entry
// goes through all its checks, so one peer can yield several problems.
template <class Peer>
void CheckPeerList(Problems* p, const std::vector<Peer>& peers, const Vertex* own_id) {
  SeenOnce ids, keys;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Peer& peer = peers[i];
    std::string at = StrFormat("Peers[%zu].", i);
    CheckNodeID(p, at + "NodeID", peer.NodeID);
    if (own_id != nullptr && peer.NodeID == *own_id) {
      p->Error(at + "NodeID", StrFormat("%u is this node's own NodeID", peer.NodeID));
    }
    std::string earlier = ids.Add(std::to_string(peer.NodeID), at + "NodeID");
    if (!earlier.empty()) {
      p->Error(at + "NodeID",
               StrFormat("node %u is already listed (line %d)", peer.NodeID, p->LineOf(earlier)));
    }
    // Malformed or empty keys stay out of the duplicate search; otherwise two peers with empty
    // keys would also be reported as sharing one.
    if (CheckKey(p, at + "PubKey", peer.PubKey, KeyKind::kPublic, true)) {
      earlier = keys.Add(peer.PubKey, at + "PubKey");
      if (!earlier.empty()) {
        p->Error(at + "PubKey",
                 StrFormat("the same public key is already listed (line %d)", p->LineOf(earlier)));
      }
    }
    CheckKey(p, at + "PSKey", peer.PSKey, KeyKind::kPreshared, false);
    CheckEndpointPort(p, at + "EndPoint", peer.EndPoint);
  }
}

// Spec-time checks, fail-fast texts.
Status CheckNodeNameLength(const std::string& name) {
  if (name.size() > kMaxNodeNameLen) {
    return Status::Invalid("Node name can't longer than 32 :" + name);
  }
  return Status::OK();
}

// The super file's own checks in their order, as (key, status).
std::vector<std::pair<std::string, Status>> SuperBaseChecks(const SuperConfig& cfg) {
  std::vector<std::pair<std::string, Status>> out;
  auto add = [&](const char* key, Status s) {
    if (!s.ok()) out.emplace_back(key, std::move(s));
  };
  add("NodeName", CheckNodeNameLength(cfg.NodeName));
  // The comparisons here are written as negations so that NaN fails them: NaN <= 0 is false and
  // would slip through, while !(NaN > 0) is true.
  if (!(cfg.PeerAliveTimeout > 0)) {
    add("PeerAliveTimeout",
        Status::Invalid("PeerAliveTimeout must > 0 : " + FormatFloat(cfg.PeerAliveTimeout)));
  }
  if (!(cfg.HttpPostInterval >= 0)) {
    add("HttpPostInterval",
        Status::Invalid("HttpPostInterval must >= 0 : " + FormatFloat(cfg.HttpPostInterval)));
  }
  // With a PeerAliveTimeout of 30, an HttpPostInterval of 30 passes and 31 fails.
  if (!(cfg.HttpPostInterval <= cfg.PeerAliveTimeout)) {
    add("HttpPostInterval", Status::Invalid("HttpPostInterval must <= PeerAliveTimeout : " +
                                            FormatFloat(cfg.HttpPostInterval)));
  }
  if (!(cfg.SendPingInterval > 0)) {
    add("SendPingInterval",
        Status::Invalid("SendPingInterval must > 0 : " + FormatFloat(cfg.SendPingInterval)));
  }
  if (!(cfg.RePushConfigInterval > 0)) {
    add("RePushConfigInterval", Status::Invalid("RePushConfigInterval must > 0 : " +
                                                FormatFloat(cfg.RePushConfigInterval)));
  }
  return out;
}

struct ReadOutcome {
  Status status;
  unsigned mode = 0;
  KeyIndex index;
};

// The type of `cfg` picks the ParseYamlIndexed overload. When the file can't be read, the record
// and the index keep their defaults, so look at `status` before using either.
template <class Cfg>
ReadOutcome ReadIndexed(const std::string& path, Cfg* cfg) {
  ReadOutcome r;
  Result<std::string> text = ReadConfigText(path, &r.mode);
  if (!text.ok()) {
    r.status = text.status();
    return r;
  }
  r.status = ParseYamlIndexed(*text, cfg, &r.index);
  return r;
}

// A read or YAML error as a problem; the line comes from "yaml: line N:".
ConfigProblem ReadProblem(const std::string& path, const Status& s) {
  ConfigProblem p{ConfigProblem::Level::kError, path, 0, "", s.message()};
  int line = 0;
  // A message without this prefix leaves the line at 0.
  if (std::sscanf(s.message().c_str(), "yaml: line %d:", &line) == 1) p.line = line;
  return p;
}

// With a list, the problems are appended and the result is OK even if some are errors, so the
// caller must look through them. Without one, ReportConfigProblems decides whether loading fails.
Status Finish(std::vector<ConfigProblem> found, std::vector<ConfigProblem>* problems) {
  if (problems != nullptr) {
    problems->insert(problems->end(), found.begin(), found.end());
    return Status::OK();
  }
  return ReportConfigProblems(found);
}

}  // namespace

std::vector<ConfigProblem> CheckEdgeRecord(const std::string& path, const EdgeConfig& cfg,
                                           const KeyIndex& index, unsigned mode) {
  Problems p(path, index);
  CheckNodeNameIsFileName(&p, cfg.NodeName);
  CheckNodeID(&p, "NodeID", cfg.NodeID);
  CheckKey(&p, "PrivKey", cfg.PrivKey, KeyKind::kPrivate, true);
  CheckListenPort(&p, "ListenPort", cfg.ListenPort);
  if (cfg.AfPrefer != 0 && cfg.AfPrefer != 4 && cfg.AfPrefer != 6) {
    p.Error("AfPrefer", StrFormat("must be 0 (no preference), 4 or 6, not %lld",
                                  static_cast<long long>(cfg.AfPrefer)));
  }
  CheckPeerList(&p, cfg.Peers, &cfg.NodeID);

  const SuperInfo& sn = cfg.DynamicRoute.SuperNode;
  const std::string sp = "DynamicRoute.SuperNode.";
  EnabledAf af = EnabledAfOf(cfg);
  CheckKey(&p, sp + "PSKey", sn.PSKey, KeyKind::kPreshared, false);
  // An empty public key is an error only if it would be used: super node on, address family
  // enabled and endpoint given. A key that is present is checked in any case.
  CheckKey(&p, sp + "PubKeyV4", sn.PubKeyV4, KeyKind::kPublic,
           sn.UseSuperNode && af.IPv4 && !sn.EndpointV4.empty());
  CheckKey(&p, sp + "PubKeyV6", sn.PubKeyV6, KeyKind::kPublic,
           sn.UseSuperNode && af.IPv6 && !sn.EndpointV6.empty());
  CheckEndpointPort(&p, sp + "EndpointV4", sn.EndpointV4);
  CheckEndpointPort(&p, sp + "EndpointV6", sn.EndpointV6);

  CheckFloats(&p, cfg);
  CheckCacheTimeout(&p, "DynamicRoute.DupCheckTimeout", cfg.DynamicRoute.DupCheckTimeout, 0,
                    "0 would turn duplicate suppression off");
  CheckCacheTimeout(&p, "L2FIBTimeout", cfg.L2FIBTimeout, 0.01,
                    "0.01 or less would keep learnt addresses for ever");
  CheckKeys(&p);
  CheckMode(&p, mode);
  return p.Take();
}

std::vector<ConfigProblem> CheckSuperRecord(const std::string& path, const SuperConfig& cfg,
                                            const KeyIndex& index, unsigned mode) {
  Problems p(path, index);
  double tci = cfg.GraphRecalculateSetting.TimeoutCheckInterval;
  // NaN is left to CheckFloats, which also reports positive infinity, as that passes the > 0 test
  // here.
  if (!(tci > 0) && !std::isnan(tci)) {
    p.Error("GraphRecalculateSetting.TimeoutCheckInterval",
            "must be above 0 (0 makes the timeout check spin): " + FormatFloat(tci));
  }
  CheckNodeNameIsFileName(&p, cfg.NodeName);
  CheckKey(&p, "PrivKeyV4", cfg.PrivKeyV4, KeyKind::kPrivate, false);
  CheckKey(&p, "PrivKeyV6", cfg.PrivKeyV6, KeyKind::kPrivate, false);
  CheckListenPort(&p, "ListenPort", cfg.ListenPort);
  // The added colon lets a bare port go through the endpoint check: "8080" becomes ":8080". An
  // empty setting becomes ":", which has no port and passes.
  CheckEndpointPort(&p, "ListenPort_EdgeAPI", ":" + cfg.ListenPort_EdgeAPI);
  CheckEndpointPort(&p, "ListenPort_ManageAPI", ":" + cfg.ListenPort_ManageAPI);
  CheckPeerList(&p, cfg.Peers, nullptr);
  if (cfg.HttpsCertFile.empty() != cfg.HttpsKeyFile.empty()) {
    // Names the missing one of the two, so a file with just a certificate gets the problem under
    // HttpsKeyFile.
    p.Error(cfg.HttpsCertFile.empty() ? "HttpsCertFile" : "HttpsKeyFile",
            "HttpsCertFile and HttpsKeyFile must be given together");
  }
  CheckFloats(&p, cfg);
  CheckKeys(&p);
  CheckMode(&p, mode);
  return p.Take();
}

// A read error or an overlong name returns early and leaves `problems` untouched. The interface
// type and DefaultTTL are not checked here; CheckInterfaceType and CheckDefaultTTL do that
// separately.
Result<EdgeConfig> LoadEdgeConfig(const std::string& path, std::vector<ConfigProblem>* problems) {
  EdgeConfig cfg;
  ReadOutcome r = ReadIndexed(path, &cfg);
  if (!r.status.ok()) {
    StdoutWrite("Error read config: " + path + "\t" + r.status.message() + "\n");
    return r.status;
  }
  BM_RETURN_IF_ERROR(CheckNodeNameLength(cfg.NodeName));
  // Changes the returned record, not the file: LogNTP is forced off when neither P2P nor a super
  // node is in use.
  if (!cfg.DynamicRoute.P2P.UseP2P && !cfg.DynamicRoute.SuperNode.UseSuperNode) {
    cfg.LogLevel.LogNTP = false;
  }
  BM_RETURN_IF_ERROR(Finish(CheckEdgeRecord(path, cfg, r.index, r.mode), problems));
  return cfg;
}

Status CheckInterfaceType(const InterfaceConf& iface) {
  static const char* const kTypes[] = {"tap",     "fd",       "stdio",        "udpsock",
                                       "tcpsock", "unixsock", "unixgramsock", "unixpacketsock",
                                       "dummy",   "vpp"};
  // The match is exact and case-sensitive, so "Tap" and an empty type are both refused.
  for (const char* t : kTypes) {
    if (iface.IType == t) return Status::OK();
  }
  return Status::Invalid("Unknown interface type:" + iface.IType);
}

Status CheckDefaultTTL(const EdgeConfig& cfg) {
  if (cfg.DefaultTTL == 0) return Status::Invalid("DefaultTTL must > 0");
  return Status::OK();
}

EnabledAf EnabledAfOf(const EdgeConfig& cfg) {
  return EnabledAf{!cfg.DisableAf.IPv4, !cfg.DisableAf.IPv6};
}

Result<SuperConfig> LoadSuperConfig(const std::string& path, std::vector<ConfigProblem>* problems) {
  SuperConfig cfg;
  ReadOutcome r = ReadIndexed(path, &cfg);
  if (!r.status.ok()) {
    StdoutWrite("Error read config: " + path + "\t" + r.status.message() + "\n");
    return r.status;
  }
  std::vector<std::pair<std::string, Status>> base = SuperBaseChecks(cfg);
  // Only the first failure is returned, and the stricter checks don't run.
  if (!base.empty()) return base.front().second;
  BM_RETURN_IF_ERROR(Finish(CheckSuperRecord(path, cfg, r.index, r.mode), problems));
  return cfg;
}

std::vector<ConfigProblem> CheckConfigFile(const std::string& path, ConfigKind kind) {
  EdgeConfig edge;
  SuperConfig super;
  ReadOutcome er, sr;
  // kAuto reads the file twice, once as each kind. For a fixed kind the other outcome keeps its
  // defaults and is not looked at.
  if (kind != ConfigKind::kSuper) er = ReadIndexed(path, &edge);
  if (kind != ConfigKind::kEdge) sr = ReadIndexed(path, &super);
  if (kind == ConfigKind::kAuto) {
    // The kind whose records leave fewer keys unknown; a file that only
    // one of them can decode is of that kind.
    bool edge_ok = er.status.ok(), super_ok = sr.status.ok();
    if (edge_ok && super_ok) {
      // With 3 unknown keys as an edge and 1 as a super node, the file is taken as super; 2
      // against 2 gives edge.
      kind = sr.index.unknown.size() < er.index.unknown.size() ? ConfigKind::kSuper
                                                               : ConfigKind::kEdge;
    } else {
      // If neither kind decodes, this picks edge, so the error shown is the one from the edge
      // read.
      kind = super_ok ? ConfigKind::kSuper : ConfigKind::kEdge;
    }
  }

  std::vector<ConfigProblem> out;
  auto base = [&](const KeyIndex& index, const std::string& key, const Status& s) {
    out.push_back({ConfigProblem::Level::kError, path, index.LineOf(key), key, s.message()});
  };
  if (kind == ConfigKind::kEdge) {
    // A file that can't be read or parsed yields this single problem, since the record is not fit
    // for the other checks.
    if (!er.status.ok()) return {ReadProblem(path, er.status)};
    Status s = CheckNodeNameLength(edge.NodeName);
    if (!s.ok()) base(er.index, "NodeName", s);
    s = CheckInterfaceType(edge.Interface);
    if (!s.ok()) base(er.index, "Interface.IType", s);
    s = CheckDefaultTTL(edge);
    if (!s.ok()) base(er.index, "DefaultTTL", s);
    std::vector<ConfigProblem> more = CheckEdgeRecord(path, edge, er.index, er.mode);
    out.insert(out.end(), more.begin(), more.end());
  } else {
    if (!sr.status.ok()) return {ReadProblem(path, sr.status)};
    for (auto& [key, st] : SuperBaseChecks(super)) base(sr.index, key, st);
    std::vector<ConfigProblem> more = CheckSuperRecord(path, super, sr.index, sr.mode);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace bm
