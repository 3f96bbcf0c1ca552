/*
 * Keeps an edge in step with its super node. Two periodic tasks work outwards: one sends
 * registrations carrying the hashes of the state held here, the other posts measured latencies and
 * local addresses over HTTP. In the other direction, server commands arrive through the handler
 * set by Attach; an update command names a state hash, and if it differs from the stored one the
 * new state is downloaded, parsed, applied and only then recorded. Registration and posting share
 * jwt_secret_ and http_post_count_, while tasks_mu_ guards the task pointers between Start, Stop
 * and a parameter update.
 */
#include "control/super_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/gzip.h"
#include "common/random.h"
#include "common/topic_log.h"
#include "common/url_query.h"
#include "net/lookup.h"
#include "noise/keys.h"
#include "wire/api.h"
#include "wire/header.h"
#include "wire/post_token.h"

namespace bm {
namespace {

std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

std::string KeyText(const NoiseKeyBytes& k) { return k.IsZero() ? std::string() : k.ToBase64(); }

}  // namespace

// Only the text before the first '-' counts, so "1.2-a" equals "1.2-b". Without a dash, find
// returns npos and substr takes the whole string.
bool compareVersion(const std::string& a, const std::string& b) {
  return a.substr(0, a.find('-')) == b.substr(0, b.find('-'));
}

// Clamps the code to 1..255, so that an error never ends the process with status 0: 0 and -5 give
// 1, 300 gives 255. POSIX keeps only the low 8 bits of an exit status, so an unclamped 256 would
// read as success.
int ThrowErrorExitCode(int64_t code) {
  if (code < 1) return 1;
  if (code > 255) return 255;
  return static_cast<int>(code);
}

// The secret is drawn afresh for each object. SendRegister hands it to the super node and
// PostPeerInfo signs with it, so both must use the same bytes for the object's whole life.
SuperClient::SuperClient(Device* dev, EdgeControl* control)
    : dev_(dev), control_(control), jwt_secret_(RandomBytes(32)) {}

SuperClient::~SuperClient() {
  // The tasks read jwt_secret_, so they are stopped before it is wiped.
  Stop();
  SecureWipe(jwt_secret_.data(), jwt_secret_.size());
}

// Repeated calls do nothing. The handler captures this object by pointer, so the object must
// outlive any call the control makes to it.
void SuperClient::Attach() {
  if (attached_) return;
  attached_ = true;
  control_->SetServerUpdateHandler(
      [this](Peer* peer, const ServerUpdateMsg& m) { return process_ServerUpdateMsg(peer, m); });
}

void SuperClient::Start() {
  if (!ReadSettings().use_super) return;
  MutexLock l(&tasks_mu_);
  // A second Start, or one that comes after Stop, creates no tasks.
  if (stopped_ || register_) return;
  // Registrations also keep the super node's view of this edge alive, so
  // they go on when the interval is unusable (every 8 seconds then).
  register_ = PeriodicTask::Start(
      "super-register",
      [this] {
        double interval = ReadSettings().ping_interval;
        return interval > 0 ? interval : 8;
      },
      [this](const StopToken&) { SendRegister(); });
  // An interval of 0 posts only when new parameters arrive.
  post_ = PeriodicTask::Start(
      "super-post", [this] { return ReadSettings().post_interval; },
      [this](const StopToken&) { PostPeerInfo(); });
}

// Moves the tasks out under the lock and stops them after releasing it, so that tasks_mu_ is not
// held while they wind down. stopped_ is set under the same lock, so a concurrent Start either
// finishes first and has its tasks collected here, or sees the flag and creates none. A second
// call finds both pointers null.
void SuperClient::Stop() {
  std::unique_ptr<PeriodicTask> reg, post;
  {
    MutexLock l(&tasks_mu_);
    stopped_ = true;
    reg = std::move(register_);
    post = std::move(post_);
  }
  if (reg) reg->Stop();
  if (post) post->Stop();
}

// Copies everything from one config snapshot, so the values belong together even when the config
// is updated meanwhile. Callers read again for each operation, which is how changed intervals
// reach the tasks.
SuperClient::Settings SuperClient::ReadSettings() {
  Settings s;
  const ConfigStore::Snapshot cfg = dev_->config().Get();
  const EdgeConfig& c = cfg->edge;
  const SuperInfo& sn = c.DynamicRoute.SuperNode;
  s.use_super = sn.UseSuperNode;
  s.use_p2p = c.DynamicRoute.P2P.UseP2P;
  s.skip_local = sn.SkipLocalIP;
  s.url = sn.EndpointEdgeAPIUrl;
  s.ca_file = sn.EdgeAPICAFile;
  s.additional_local = sn.AdditionalLocalIP;
  s.ping_interval = c.DynamicRoute.SendPingInterval;
  s.alive_timeout = c.DynamicRoute.PeerAliveTimeout;
  s.post_interval = cfg->super.HttpPostInterval;
  s.info_timeout = sn.SuperNodeInfoTimeout;
  s.additional_cost = c.DynamicRoute.AdditionalCost;
  s.af_prefer = c.AfPrefer;
  return s;
}

// ------------------------------------------------------------ commands

Status SuperClient::process_ServerUpdateMsg(Peer* peer, const ServerUpdateMsg& msg) {
  const LoggerInfo& li = dev_->LogLevel();
  // Commands are obeyed only from the super node's peer. From another peer they are dropped with
  // an OK status, so the caller does not see an error.
  if (peer->ID() != NodeID_SuperNode) {
    BM_LOG_CONTROL(li, "Control: Ignored UpdateErrorMsg. Not from supernode.\n");
    return Status::OK();
  }
  switch (msg.Action) {
    case ServerCommand_Shutdown:
      dev_->log().Errorf("Shutdown: %s", msg.Params.c_str());
      dev_->PostStop(0);
      return Status::OK();
    case ServerCommand_ThrowError:
      dev_->log().Errorf("%lld: %s", static_cast<long long>(msg.Code), msg.Params.c_str());
      dev_->PostStop(ThrowErrorExitCode(msg.Code));
      return Status::OK();
    case ServerCommand_Panic:
      dev_->log().Errorf("%lld: %s", static_cast<long long>(msg.Code), msg.Params.c_str());
      StdoutWrite("panic: " + msg.ToString() + "\n");
      // _Exit runs no destructors and need not flush stdio buffers, so the message is flushed by
      // hand first.
      std::fflush(stdout);
      std::_Exit(2);
    // For the three update commands Params holds the hash of the new state, not the state itself.
    case ServerCommand_UpdatePeer:
      return process_UpdatePeerMsg(msg.Params);
    case ServerCommand_UpdateNhTable:
      return process_UpdateNhTableMsg(msg.Params);
    case ServerCommand_UpdateSuperParams:
      return process_UpdateSuperParamsMsg(msg.Params);
    default:
      dev_->log().Errorf("Unknown Action: %s", msg.ToString().c_str());
      return Status::OK();
  }
}

// Has three outcomes: a failed request returns its error, a reply other than 200 returns OK with
// *apply false, and a 200 reply fills *body and sets *apply. Callers store the new hash only after
// the last, so the same command repeated after a failure downloads again.
Status SuperClient::Download(const char* what, const char* path, const std::string& State_hash,
                             std::string* body, bool* apply) {
  *apply = false;
  Settings s = ReadSettings();
  const LoggerInfo& li = dev_->LogLevel();
  std::map<std::string, std::string> q = {{"NodeID", std::to_string(dev_->ID())},
                                          {"PubKey", KeyText(dev_->PublicKey())},
                                          {"State", State_hash}};
  BM_LOG_CONTROL(li, "Control: Download %s from :%s\n", what, path);
  HttpClientOptions opt;
  opt.ca_file = s.ca_file;
  Result<HttpReply> r = HttpGet(s.url, path, EncodeQuery(q), opt);
  if (!r.ok()) {
    dev_->log().Errorf("Control: Download %s: %s", what, r.status().message().c_str());
    return r.status();
  }
  std::string lower = what;
  if (lower == "PeerInfo") lower = "peerinfo";
  if (r->status != 200) {
    dev_->log().Errorf("Control: Download %s failed: %d %s", lower.c_str(), r->status,
                       r->body.c_str());
    return Status::OK();
  }
  BM_LOG_CONTROL(li, "Control: Download %s result :%s\n", lower.c_str(), r->body.c_str());
  *body = std::move(r->body);
  *apply = true;
  return Status::OK();
}

Status SuperClient::process_UpdatePeerMsg(const std::string& State_hash) {
  Settings s = ReadSettings();
  if (!s.use_super) return Status::OK();
  const LoggerInfo& li = dev_->LogLevel();
  if (State_hash == control_->state_hashes().Peer()) {
    BM_LOG_CONTROL(li, "Control: Same Hash, skip download PeerInfo\n");
    return Status::OK();
  }
  std::string body;
  bool apply;
  BM_RETURN_IF_ERROR(Download("PeerInfo", "/edge/peerinfo", State_hash, &body, &apply));
  if (!apply) return Status::OK();
  auto peers = ParseAPI_Peers(body);
  if (!peers.ok()) {
    dev_->log().Errorf("JSON decode error:%s", peers.status().message().c_str());
    return peers.status();
  }
  const NoisePublicKey own = dev_->PublicKey();
  const Vertex id = dev_->ID();
  // Preshared keys between edges are not installed in P2P mode, so there
  // the listed key is not compared with the (unchanged) installed one.
  const bool psk_installed = !s.use_p2p;
  // First pass: drop the edges that the new list no longer contains, or lists with another node ID
  // or preshared key. A changed edge is then unknown to the loop below, which can create it anew
  // with the listed values. IDs from NodeID_Special up are not edges of this list and stay.
  for (const PeerPtr& p : dev_->AllPeers()) {
    if (p->ID() >= NodeID_Special) continue;
    auto it = peers->find(p->PublicKey().ToBase64());
    bool keep = it != peers->end() && it->second.NodeID == p->ID() &&
                (!psk_installed || it->second.PSKey == KeyText(p->GetPresharedKey()));
    if (!keep) dev_->RemovePeer(p->PublicKey());
  }
  bool someone_dead = false;
  for (const auto& [key, info] : *peers) {
    auto pk = NoisePublicKey::FromBase64(key);
    if (!pk.ok()) {
      dev_->log().Errorf("Error decode base64:%s", pk.status().message().c_str());
      continue;
    }
    // The list may contain this node itself, which must not become its own peer.
    if (*pk == own) continue;
    PeerPtr peer = dev_->LookupPeer(*pk);
    if (!peer) {
      // An unknown peer is created only if the list gives it an address. A peer that already
      // exists goes on without one and still gets its other updates.
      if (!info.Connurl || info.Connurl->IsEmpty()) continue;
      BM_LOG_CONTROL(li, "Control: Add new peer to local ID:%u PubKey:%s\n", info.NodeID,
                     key.c_str());
      IG* g = dev_->graph();
      // A link without a usable latency is entered as Infinity in both directions before the peer
      // is created; b is a with its ends swapped. The test keeps a latency already known from
      // being overwritten.
      if (g && g->Weight(id, info.NodeID, false) >= Infinity) {
        PongMsg a;
        a.Src_nodeID = id;
        a.Dst_nodeID = info.NodeID;
        a.Timediff = Infinity;
        a.AdditionalCost = s.additional_cost;
        PongMsg b = a;
        std::swap(b.Src_nodeID, b.Dst_nodeID);
        g->UpdateLatencyMulti({a, b}, true, false);
      }
      // If creation fails, only this entry is skipped and the rest of the list is still processed.
      Device::NewPeerResult r = dev_->NewPeer(*pk, info.NodeID, false, 0);
      if (!r.status.ok()) {
        dev_->log().Errorf("Failed to create peer with ID:%u PunKey:%s :%s", info.NodeID,
                           key.c_str(), r.status.message().c_str());
        continue;
      }
      peer = r.peer;
    }
    if (!info.PSKey.empty()) {
      auto psk = NoisePresharedKey::FromBase64(info.PSKey);
      if (!psk.ok()) {
        dev_->log().Errorf("Error decode base64:%s", psk.status().message().c_str());
        continue;
      }
      peer->SetPSK(*psk);
    }
    if (PeerControl* pc = EdgeControl::StateOf(peer.get())) {
      // A missing Connurl is passed on as an empty one, so the try list is updated for this peer
      // as well.
      pc->trylist.UpdateSuper(info.Connurl.value_or(API_connurl{}), !s.skip_local, s.af_prefer);
    }
    if (!peer->IsPeerAlive()) someone_dead = true;
  }
  // Recorded after the list has been parsed and worked through. SendRegister reports this hash, so
  // setting it earlier would announce a state not yet held.
  control_->state_hashes().SetPeer(State_hash);
  // Signalled once after the loop, however many peers are dead, so that the try lists are already
  // up to date when the endpoint search wakes.
  if (someone_dead) control_->event_tryendpoint().Signal();
  return Status::OK();
}

Status SuperClient::process_UpdateNhTableMsg(const std::string& State_hash) {
  Settings s = ReadSettings();
  if (!s.use_super) return Status::OK();
  IG* g = dev_->graph();
  if (State_hash == control_->state_hashes().NhTable()) {
    BM_LOG_CONTROL(dev_->LogLevel(), "Control: Same Hash, skip download nhTable\n");
    if (g) g->SetNHTable(g->Table()->nh());  // renews the table's authority
    return Status::OK();
  }
  std::string body;
  bool apply;
  BM_RETURN_IF_ERROR(Download("NhTable", "/edge/nhtable", State_hash, &body, &apply));
  if (!apply) return Status::OK();
  // An empty body is handed to the parser as JSON null, since empty text is not valid JSON.
  auto table = ParseNextHopTable(body.empty() ? "null" : body);
  if (!table.ok()) {
    dev_->log().Errorf("JSON decode error:%s", table.status().message().c_str());
    return table.status();
  }
  if (g) g->SetNHTable(std::move(*table));
  control_->state_hashes().SetNhTable(State_hash);
  return Status::OK();
}

Status SuperClient::process_UpdateSuperParamsMsg(const std::string& State_hash) {
  Settings s = ReadSettings();
  if (!s.use_super) return Status::OK();
  IG* g = dev_->graph();
  if (State_hash == control_->state_hashes().SuperParam()) {
    BM_LOG_CONTROL(dev_->LogLevel(), "Control: Same Hash, skip download SuperParams\n");
    // Parameters that have not changed still renew the current table, just as an unchanged table
    // hash does in process_UpdateNhTableMsg.
    if (g) g->SetNHTable(g->Table()->nh());
    return Status::OK();
  }
  std::string body;
  bool apply;
  BM_RETURN_IF_ERROR(Download("SuperParams", "/edge/superparams", State_hash, &body, &apply));
  if (!apply) return Status::OK();
  auto p = ParseAPI_SuperParams(body);
  if (!p.ok()) {
    dev_->log().Errorf("JSON decode error:%s", p.status().message().c_str());
    return p.status();
  }
  Status bad;
  // The comparisons are negated so that NaN is refused too: NaN <= 0 is false, but !(NaN > 0) is
  // true. A post interval of 0 passes, as it means posting only when parameters arrive.
  if (!(p->PeerAliveTimeout > 0)) {
    bad = Status::Invalid("SuperParams.PeerAliveTimeout <= 0: " + FormatFloat(p->PeerAliveTimeout) +
                          ", please check the config of the supernode");
  } else if (!(p->SendPingInterval > 0)) {
    bad = Status::Invalid("SuperParams.SendPingInterval <= 0: " + FormatFloat(p->SendPingInterval) +
                          ", please check the config of the supernode");
  } else if (!(p->HttpPostInterval >= 0)) {
    bad = Status::Invalid("SuperParams.HttpPostInterval < 0: " + FormatFloat(p->HttpPostInterval) +
                          ", please check the config of the supernode");
  }
  if (!bad.ok()) {
    dev_->log().Errorf("%s", bad.message().c_str());
    return bad;
  }
  // All values are checked before this point and change in a single update, so a refused reply
  // leaves the config untouched.
  dev_->config().Update([&](NodeConfig& c) {
    DynamicRouteInfo& d = c.edge.DynamicRoute;
    d.PeerAliveTimeout = p->PeerAliveTimeout;
    d.SendPingInterval = p->SendPingInterval;
    c.super.HttpPostInterval = p->HttpPostInterval;
    c.super.DampingFilterRadius = p->DampingFilterRadius;
    // A negative cost leaves the locally configured one in force.
    if (p->AdditionalCost >= 0) d.AdditionalCost = p->AdditionalCost;
    return true;
  });
  // Wakes RoutineSendPing, which starts a probe round at once and reads the new interval for its
  // next wait.
  control_->Chan_SendPingStart().Signal();
  {
    // The new interval applies from a post made now.
    MutexLock l(&tasks_mu_);
    // post_ is null before Start and after Stop. Holding tasks_mu_ keeps Stop from taking the task
    // away during the call.
    if (post_) post_->RunNow();
  }
  control_->state_hashes().SetSuperParam(State_hash);
  return Status::OK();
}

// ------------------------------------------------------------ loops

void SuperClient::SendRegister() {
  RegisterMsg m;
  m.Node_id = dev_->ID();
  m.Version = dev_->Version();
  // The three hashes tell the super node which state this edge holds; each changes only after the
  // matching update was applied.
  m.PeerStateHash = control_->state_hashes().Peer();
  m.NhStateHash = control_->state_hashes().NhTable();
  m.SuperParamStateHash = control_->state_hashes().SuperParam();
  // Bounded by both the secret's length and 32, so the copy cannot read past the vector.
  std::copy_n(jwt_secret_.begin(), std::min<size_t>(jwt_secret_.size(), 32), m.JWTSecret.begin());
  m.HttpPostCount = http_post_count_.load();
  std::vector<uint8_t> packet = FrameControl(NodeID_SuperNode, dev_->ID(), GetByte(m));
  dev_->Send2Super(Register, 0, Bytes(packet), BmHeaderOffset);
}

void SuperClient::PostPeerInfo() {
  Settings s = ReadSettings();
  const LoggerInfo& li = dev_->LogLevel();
  API_report_peerinfo report;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (const PeerPtr& p : dev_->AllPeers()) {
    // Only live edges are reported; super node peers and silent ones are left out.
    if (p->ID() >= NodeID_Special || !p->IsPeerAlive()) continue;
    PongMsg m;
    m.Src_nodeID = p->ID();
    m.Dst_nodeID = dev_->ID();
    PeerControl* pc = EdgeControl::StateOf(p.get());
    // This is the filter's stored median, the value last returned to process_ping, and not a new
    // measurement.
    m.Timediff = pc ? pc->SingleWayLatency.GetVal() : Infinity;
    m.TimeToAlive =
        static_cast<double>(now_ns - p->LastPacketReceivedAdd1SecNano()) / 1e9 + s.alive_timeout;
    BM_LOG_CONTROL(li, "Control: Pack %s S:%u D:%u To:Post body\n", m.ToString().c_str(),
                   m.Src_nodeID, m.Dst_nodeID);
    report.Pongs.push_back(m);
  }
  std::map<std::string, double> v4, v6;
  const std::string port = std::to_string(dev_->ListenPort());
  if (!s.skip_local) {
    std::string l4 = dev_->LocalV4(), l6 = dev_->LocalV6();
    // An IPv6 address needs brackets to keep its own colons apart from the one before the port.
    if (!l4.empty()) v4[l4 + ":" + port] = 100;
    if (!l6.empty()) v6["[" + l6 + "]:" + port] = 100;
  }
  // Each name is looked up once per address family, so it can add an entry to both maps, and only
  // failure of both lookups is logged. These entries are written last, so an address already
  // present with 100 ends up with 50.
  for (const std::string& extra : s.additional_local) {
    auto r4 = net::LookupIP(extra, EnabledAf{true, false}, 0);
    auto r6 = net::LookupIP(extra, EnabledAf{false, true}, 0);
    if (r4.ok()) v4[r4->addr] = 50;
    if (r6.ok()) v6[r6->addr] = 50;
    if (!r4.ok() && !r6.ok())
      dev_->log().Errorf("AdditionalLocalIP: Failed to LookupIP %s", extra.c_str());
  }
  report.LocalV4s = v4;
  report.LocalV6s = v6;
  std::string body = Gzip(GetByte(report));
  API_report_peerinfo_jwt_claims claims;
  claims.PostCount = http_post_count_.load();
  // The hash covers the compressed bytes, which are the very ones posted below, so the body must
  // be zipped before the token is signed.
  claims.BodyHash = PostBodyHash(body);
  auto token = SignPostToken(
      claims,
      std::string_view(reinterpret_cast<const char*>(jwt_secret_.data()), jwt_secret_.size()));
  if (!token.ok()) {
    dev_->log().Errorf("%s", token.status().message().c_str());
    return;
  }
  std::map<std::string, std::string> q = {{"JWTSig", *token},
                                          {"NodeID", std::to_string(dev_->ID())},
                                          {"PubKey", KeyText(dev_->PublicKey())}};
  // Counted before the request, so a failed post uses up its number as well and no two tokens from
  // this task carry the same one. With the counter at 4 the token says 4, and the next
  // registration reports 5. A signing failure returns earlier and leaves the counter alone.
  http_post_count_.fetch_add(1);
  BM_LOG_CONTROL(li, "Control: Post to %s/edge/post/nodeinfo\n", s.url.c_str());
  HttpClientOptions opt;
  opt.ca_file = s.ca_file;
  auto r = HttpPostGzip(s.url, "/edge/post/nodeinfo", EncodeQuery(q), body, opt);
  // A failed post is not repeated here; the next run builds a fresh report.
  if (!r.ok()) {
    dev_->log().Errorf("RoutinePostPeerInfo: %s", r.status().message().c_str());
    return;
  }
  BM_LOG_CONTROL(li, "Control: Post result %s\n", r->body.c_str());
}

}  // namespace bm
