// The management HTTP API: add, delete and update edges, change the
// network-wide parameters, read the network state.  Every change is applied
// to the running state and written back to the super file.
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "common/format.h"
#include "super/check_nhtable.h"
#include "super/super_core.h"
#include "wire/api.h"

namespace bm {
namespace {

constexpr const char* kWrongPassword = "Paramater Password: Wrong password";

// Any other text, such as "1" or "yes", counts as false rather than as an error.
bool EqualFoldTrue(const std::string& s) {
  if (s.size() != 4) return false;
  const char* t = "true";
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != t[i]) return false;
  }
  return true;
}

// The monotonic part is printed in seconds: mono_ns = 1500000000 appends " m=+1.500000000". A mark
// that is not valid prints the zero instant without that part.
std::string SeenText(const SeenMark& m) {
  if (!m.valid) return FormatInstant(Instant{});
  return FormatInstant(m.wall) + StrFormat(" m=+%.9f", static_cast<double>(m.mono_ns) / 1e9);
}

// A two-level table (distances or next hops) with its IDs as text keys.
template <class Table>
nlohmann::json TableJson(const Table& t) {
  // JSON keys must be strings, hence to_string on the IDs. Starting from object() makes an empty
  // table print as {} instead of null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [s, row] : t) {
    nlohmann::json r = nlohmann::json::object();
    for (const auto& [d, v] : row) r[std::to_string(d)] = v;
    j[std::to_string(s)] = std::move(r);
  }
  return j;
}

// Drops the rows and columns of `id`.
NextHopTable WithoutNode(NextHopTable t, Vertex id) {
  // Works on its own copy, so the caller's table stays intact if the deletion is refused later.
  // Only keys are erased: deleting 2 turns row 1 {2:2, 3:2} into {3:2}, where 2 survives as a next
  // hop for checkNhTable to judge.
  t.erase(id);
  for (auto& [s, row] : t) row.erase(id);
  return t;
}

}  // namespace

// Reads the password from the URL query alone, so one sent in a form body does not count. A
// missing password answers 400 and a wrong one 401; on false the caller returns `w` as it stands.
bool SuperCore::CheckAdminPassword(const HttpRequest& r, const std::string& expected,
                                   HttpAnswer* w) {
  auto pw = extractParamsStr(r.query, "Password", w);
  if (!pw) return false;
  if (!checkPassword(*pw, expected)) {
    WriteAnswer(w, 401, kWrongPassword);
    return false;
  }
  return true;
}

// Call with mu_ held for writing and after sconfig_ has its final values, because the whole of
// sconfig_ is handed to the writer.
Status SuperCore::WriteBackLocked() { return WriteSuperConfig(sconfig_path_, sconfig_); }

// Nothing is rolled back on this path: the running state keeps the change while the file may still
// hold the old one, and the 500 tells the administrator so.
HttpAnswer SuperCore::WriteFailed(const Status& st) {
  HttpAnswer w;
  WriteAnswer(&w, 500,
              "Config file: the change is in effect but writing the file failed: " + st.message());
  return w;
}

// The caller holds mu_ (shared is enough). A configured peer without an entry in PeerState_ is
// still listed, with a default mark.
std::string SuperCore::BuildStateReportLocked() {
  nlohmann::json peers = nlohmann::json::object();
  for (const SuperPeerInfo& p : sconfig_.Peers) {
    auto st = PeerState_.find(p.PubKey);
    SeenMark seen = st == PeerState_.end() ? SeenMark{} : st->second->LastSeen.Load();
    peers[std::to_string(p.NodeID)] = {{"LastSeen", SeenText(seen)}, {"Name", p.Name}};
  }
  // One table reference serves both NhTable and Dist, so the two sections of a report describe the
  // same table.
  RouteTableRef t = graph_->Table();
  nlohmann::json j = {
      {"PeerInfo", std::move(peers)},
      {"Infinity", 99999},
      {"Edges", TableJson(graph_->GetEdges(false, false))},
      {"Edges_Nh", TableJson(graph_->GetEdges(true, true))},
      {"NhTable", TableJson(t->nh())},
      {"Dist", TableJson(t->dist())},
  };
  return j.dump();
}

// Lock order is mu_ first, then report_mu_. The report is reused while now is below the expiry, so
// a change made within state_cache_ns_ of the last build may not show yet. The body is copied
// while report_mu_ is held, as another request may replace report_ right after.
HttpAnswer SuperCore::manage_get_peerstate(const HttpRequest& r) {
  HttpAnswer w;
  if (!CheckAdminPassword(r, passwords_.ShowState, &w)) return w;
  ReaderLock l(&mu_);
  // The cache has its own lock: a reader-writer lock cannot be upgraded, so
  // the rebuild reads under the shared side and serialises on this one.
  MutexLock c(&report_mu_);
  int64_t now = SeenMarkNow();
  if (report_.empty() || now >= report_expire_ns_) {
    report_ = BuildStateReportLocked();
    report_expire_ns_ = now + state_cache_ns_.load();
  }
  w.status = 200;
  w.body = report_;
  return w;
}

// All input is read and checked before anything changes, so an early return leaves the network as
// it was. The password comes from the query, the other values from the form, which falls back to
// the query.
HttpAnswer SuperCore::manage_peeradd(const HttpRequest& r) {
  HttpAnswer w;
  if (!CheckAdminPassword(r, passwords_.AddPeer, &w)) return w;
  auto id = extractParamsVertex(r.form, "NodeID", &w);
  if (!id) return w;
  auto name = extractParamsStr(r.form, "Name", &w);
  if (!name) return w;
  auto cost = extractParamsFloat(r.form, "AdditionalCost", 64, &w);
  if (!cost) return w;
  auto pubkey = extractParamsStr(r.form, "PubKey", &w);
  if (!pubkey) return w;
  auto skip = extractParamsStr(r.form, "SkipLocalIP", &w);
  if (!skip) return w;
  // The null writer makes this one optional: without it the peer is stored with an empty PSKey.
  std::string psk = extractParamsStr(r.form, "PSKey", nullptr).value_or("");

  // Held from the duplicate check to the file write, so two requests adding the same node cannot
  // both pass the check.
  WriterLock l(&mu_);
  for (const SuperPeerInfo& p : sconfig_.Peers) {
    if (p.NodeID == *id) {
      WriteAnswer(&w, 409, "Paramater NodeID: NodeID exists");
      return w;
    }
    if (p.Name == *name) {
      WriteAnswer(&w, 409, "Paramater Name: Node name exists");
      return w;
    }
    if (p.PubKey == *pubkey) {
      WriteAnswer(&w, 409, "Paramater PubKey: PubKey exists");
      return w;
    }
  }
  SuperPeerInfo np;
  np.NodeID = *id;
  np.Name = *name;
  np.PubKey = *pubkey;
  np.PSKey = psk;
  np.AdditionalCost = *cost;
  np.SkipLocalIP = EqualFoldTrue(*skip);

  std::optional<NextHopTable> new_table;
  if (sconfig_.GraphRecalculateSetting.StaticMode) {
    const std::string* text = FindParam(r.form, "NextHopTable");
    if (!text || text->empty()) {
      WriteAnswer(&w, 417,
                  "Paramater NextHopTable: Your NextHopTable is in static mode.\nPlease provide "
                  "your new NextHopTable in \"NextHopTable\" parmater in json format");
      return w;
    }
    auto t = ParseNextHopTable(*text);
    if (!t.ok()) {
      WriteAnswer(&w, 417, "Paramater NextHopTable: \"" + *text + "\", " + t.status().message());
      return w;
    }
    // The table is checked against the list with the new peer already in it, since it has to suit
    // the network as it will be after the addition.
    std::vector<SuperPeerInfo> all = sconfig_.Peers;
    all.push_back(np);
    Status st = checkNhTable(*t, all);
    if (!st.ok()) {
      WriteAnswer(&w, 417, "Paramater nexthoptable: \"" + *text + "\", " + st.message());
      return w;
    }
    new_table = std::move(*t);
  }
  // The last step that can refuse the request. The new table and the peer list are stored only
  // after it succeeds, so a failure leaves sconfig_ and the graph's table untouched here.
  Status st = super_peeradd(np);
  if (!st.ok()) {
    WriteAnswer(&w, 417, "Error creating peer: " + st.message());
    return w;
  }
  if (new_table) {
    graph_->SetNHTable(*new_table);
    // Published and pushed by the next table pass.
    table_republish_ = true;
    table_dirty_ = true;
    // Moved from only now, because SetNHTable above still needed the contents.
    sconfig_.NextHopTable = std::move(*new_table);
  }
  sconfig_.Peers.push_back(np);
  Status wr = WriteBackLocked();
  if (!wr.ok()) return WriteFailed(wr);

  // The answer is a ready-made edge configuration built from the common template. The request
  // brought only the public key, so the edge's owner has to enter the private key. The next-hop
  // table and peer list are cleared so that none from the template is handed out.
  EdgeConfig e = econfig_tmp_;
  e.NodeID = np.NodeID;
  e.NodeName = np.Name;
  e.PrivKey = "Your_Private_Key";
  e.DynamicRoute.SuperNode.PSKey = np.PSKey;
  e.DynamicRoute.AdditionalCost = np.AdditionalCost;
  e.DynamicRoute.SuperNode.SkipLocalIP = np.SkipLocalIP;
  e.NextHopTable.clear();
  e.Peers.clear();
  w.status = 200;
  w.body = EdgeConfigToYaml(e);
  return w;
}

// The NodeID must be in the URL query, while the new values may come from the form. Values are
// read without a writer, so an AdditionalCost that is not a number is treated as absent; if
// nothing usable remains, the answer is 200 and the file is not rewritten.
HttpAnswer SuperCore::manage_peerupdate(const HttpRequest& r) {
  HttpAnswer w;
  if (!CheckAdminPassword(r, passwords_.UpdatePeer, &w)) return w;
  auto id = extractParamsVertex(r.query, "NodeID", &w);
  if (!id) return w;
  WriterLock l(&mu_);
  auto info = PeerID2Info_.find(*id);
  if (info == PeerID2Info_.end()) {
    WriteAnswer(&w, 404, StrFormat("Paramater NodeID: \"%u\" not found", *id));
    return w;
  }
  SuperPeerInfo p = info->second;
  std::vector<std::pair<std::string, std::string>> noted;
  if (auto c = extractParamsFloat(r.form, "AdditionalCost", 64, nullptr)) {
    p.AdditionalCost = *c;
    noted.emplace_back("AdditionalCost", FormatFloat(*c));
  }
  if (auto s = extractParamsStr(r.form, "SkipLocalIP", nullptr)) {
    p.SkipLocalIP = EqualFoldTrue(*s);
    noted.emplace_back("SkipLocalIP", p.SkipLocalIP ? "true" : "false");
  }
  if (noted.empty()) {
    WriteAnswer(&w, 200, "NodeID: " + VertexToString(*id) + " , no any paramater updated.\n");
    return w;
  }
  info->second = p;
  auto st = PeerState_.find(p.PubKey);
  // The stored hash is derived from the cost and has to be renewed whenever the cost may have
  // changed.
  if (st != PeerState_.end()) st->second->SuperParamState.Store(ParamsHashLocked(p.AdditionalCost));
  // The peer's settings live twice, in PeerID2Info_ and in sconfig_.Peers. Both must be changed
  // together, because the file is written from the second.
  for (SuperPeerInfo& cp : sconfig_.Peers) {
    if (cp.NodeID == *id) cp = p;
  }
  Status wr = WriteBackLocked();
  if (!wr.ok()) return WriteFailed(wr);
  std::string body = "NodeID: " + VertexToString(*id) + " updated following values:\n";
  for (const auto& [k, v] : noted) body += k + " = " + v + "\n";
  WriteAnswer(&w, 200, body);
  return w;
}

HttpAnswer SuperCore::manage_superupdate(const HttpRequest& r) {
  HttpAnswer w;
  if (!CheckAdminPassword(r, passwords_.UpdateSuper, &w)) return w;
  WriterLock l(&mu_);
  // New values are collected in locals and stored together at the end, so a request with one bad
  // value changes nothing, even if the values before it were fine.
  double alive = sconfig_.PeerAliveTimeout, ping = sconfig_.SendPingInterval;
  double post = sconfig_.HttpPostInterval;
  uint64_t radius = sconfig_.DampingFilterRadius;
  std::vector<std::pair<std::string, std::string>> noted;
  // Read before the two intervals, because they are compared with the new timeout:
  // PeerAliveTimeout=30 with SendPingInterval=40 is refused even if the old timeout was 70.
  if (auto v = extractParamsFloat(r.form, "PeerAliveTimeout", 64, nullptr)) {
    if (*v <= 0) {
      WriteAnswer(&w, 400, "Paramater PeerAliveTimeout " + FormatFloat(*v) + ": Must > 0.\n");
      return w;
    }
    alive = *v;
    noted.emplace_back("PeerAliveTimeout", FormatFloat(*v));
  }
  if (auto v = extractParamsUint(r.form, "DampingFilterRadius", 64, nullptr)) {
    radius = *v;
    noted.emplace_back("DampingFilterRadius", std::to_string(*v));
  }
  // Captures alive by reference, so the message names the limit in force for this request,
  // including a timeout it has just brought.
  auto range_error = [&](const char* name) {
    WriteAnswer(&w, 400,
                StrFormat("Paramater %s: Must > 0 and < %s(PeerAliveTimeout).\n", name,
                          FormatFloat(alive).c_str()));
    return w;
  };
  if (auto v = extractParamsFloat(r.form, "SendPingInterval", 64, nullptr)) {
    if (*v <= 0 || *v >= alive) return range_error("SendPingInterval");
    ping = *v;
    noted.emplace_back("SendPingInterval", FormatFloat(*v));
  }
  if (auto v = extractParamsFloat(r.form, "HttpPostInterval", 64, nullptr)) {
    if (*v <= 0 || *v >= alive) return range_error("HttpPostInterval");
    post = *v;
    noted.emplace_back("HttpPostInterval", FormatFloat(*v));
  }
  if (noted.empty()) {
    WriteAnswer(&w, 200, "SuperNode: no any paramater updated.\n");
    return w;
  }
  // A lowered PeerAliveTimeout must not leave a configuration that the next
  // start refuses.
  if (post > alive) return range_error("HttpPostInterval");
  sconfig_.PeerAliveTimeout = alive;
  sconfig_.SendPingInterval = ping;
  sconfig_.HttpPostInterval = post;
  sconfig_.DampingFilterRadius = radius;
  // These parameters are network-wide, so the hash of each known peer is renewed. This follows the
  // assignments above so that ParamsHashLocked finds the new values in sconfig_.
  for (const auto& [id, p] : PeerID2Info_) {
    auto st = PeerState_.find(p.PubKey);
    if (st != PeerState_.end())
      st->second->SuperParamState.Store(ParamsHashLocked(p.AdditionalCost));
  }
  Status wr = WriteBackLocked();
  if (!wr.ok()) return WriteFailed(wr);
  std::string body = "Supernode: updated following values:\n";
  for (const auto& [k, v] : noted) body += k + " = " + v + "\n";
  WriteAnswer(&w, 200, body);
  return w;
}

// There are two ways in: an administrator gives Password and NodeID, or an edge removes itself by
// presenting its private key. The mere presence of Password selects the first, and a wrong one is
// not retried as the second. The lock is taken first because both ways look up the peer in shared
// state.
HttpAnswer SuperCore::manage_peerdel(const HttpRequest& r) {
  HttpAnswer w;
  WriterLock l(&mu_);
  Vertex id;
  if (FindParam(r.query, "Password")) {
    if (!CheckAdminPassword(r, passwords_.DelPeer, &w)) return w;
    auto v = extractParamsVertex(r.query, "NodeID", &w);
    if (!v) return w;
    if (!PeerID2Info_.count(*v)) {
      WriteAnswer(&w, 404, StrFormat("Paramater NodeID: \"%u\" not found", *v));
      return w;
    }
    id = *v;
  } else {
    auto priv = extractParamsStr(r.query, "PrivKey", &w);
    if (!priv) return w;
    auto sk = NoisePrivateKey::FromBase64(*priv);
    if (!sk.ok()) {
      WriteAnswer(&w, 500, "Paramater PrivKey: " + sk.status().message());
      return w;
    }
    // Holding the private key is the proof of identity: the public key derived from it is compared
    // as base64 text with the configured ones, and the match supplies the ID.
    std::string pub = sk->PublicKey().ToBase64();
    auto found = std::find_if(sconfig_.Peers.begin(), sconfig_.Peers.end(),
                              [&](const SuperPeerInfo& p) { return p.PubKey == pub; });
    if (found == sconfig_.Peers.end()) {
      WriteAnswer(&w, 404, "Paramater PrivKey: \"" + pub + "\" not found");
      return w;
    }
    id = found->NodeID;
  }
  // Built as a separate list so that the table can be checked against the network without the node
  // while sconfig_.Peers is still unchanged.
  std::vector<SuperPeerInfo> remaining;
  for (const SuperPeerInfo& p : sconfig_.Peers) {
    if (p.NodeID != id) remaining.push_back(p);
  }
  // In static mode the stored table must still route every remaining pair,
  // or the next start would refuse the file.  A replacement table may come
  // with the request.
  std::optional<NextHopTable> new_table;
  if (sconfig_.GraphRecalculateSetting.StaticMode) {
    const std::string* text = FindParam(r.form, "NextHopTable");
    if (text && !text->empty()) {
      auto t = ParseNextHopTable(*text);
      if (!t.ok()) {
        WriteAnswer(&w, 417, "Paramater NextHopTable: \"" + *text + "\", " + t.status().message());
        return w;
      }
      new_table = std::move(*t);
    } else {
      new_table = WithoutNode(sconfig_.NextHopTable, id);
    }
    Status st = checkNhTable(*new_table, remaining);
    if (!st.ok()) {
      WriteAnswer(&w, 409,
                  "Paramater NodeID: \"" + std::to_string(id) +
                      "\" is still needed by the static NextHopTable (" + st.message() +
                      "). Provide the new NextHopTable in the \"NextHopTable\" paramater in json "
                      "format");
      return w;
    }
  }
  // Every refusal lies above this call; from here on the deletion takes effect, and only the file
  // write can still fail.
  super_peerdel(id);
  sconfig_.Peers = std::move(remaining);
  if (new_table) {
    graph_->SetNHTable(*new_table);
    // Published and pushed by the next table pass.
    table_republish_ = true;
    table_dirty_ = true;
    sconfig_.NextHopTable = std::move(*new_table);
  }
  Status wr = WriteBackLocked();
  if (!wr.ok()) return WriteFailed(wr);
  WriteAnswer(&w, 200, "NodeID: " + VertexToString(id) + " deleted.");
  return w;
}

}  // namespace bm
