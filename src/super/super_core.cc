/*
 * Keeps a super node's view of its edges and tells them when their routing table, peer list or
 * parameters are out of date. Registrations and latency reports pass through one queue to the
 * event loop: a registration updates the edge's PeerState and refreshes the peer list, while a
 * report feeds the graph and marks the table stale. A periodic pass turns those marks into a newly
 * published table. Pushes carry a hash rather than the data, and unforced ones go to live edges
 * whose recorded hash differs from the current one. Stop closes the queue before it waits for any
 * thread.
 */
#include "super/super_core.h"

#include <algorithm>
#include <chrono>

#include "common/format.h"
#include "common/gzip.h"
#include "common/topic_log.h"
#include "control/super_client.h"
#include "net/lookup.h"
#include "super/salted_hash.h"
#include "wire/header.h"

namespace bm {
int64_t SeenMarkNow() {
  // Initialised once, on the first call and before the second clock reading, so results start near
  // zero and are not negative. They are comparable within this process run only.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

namespace {

// Overlay header (destination, source) followed by the record.
std::string Frame(Vertex dst, Vertex src, const std::string& body) {
  // The header is written through a pointer into p, so both fields must be set before the body is
  // appended, which may reallocate the string.
  std::string p(BmHeaderLen, '\0');
  BmHeader h(reinterpret_cast<uint8_t*>(p.data()));
  h.SetDst(dst);
  h.SetSrc(src);
  p += body;
  return p;
}

// A view, not a copy: the string must outlive the call that uses the span. A temporary passed in
// lasts until the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool SuperCore::compareVersion(const std::string& a, const std::string& b) {
  // The bm:: qualifier selects the free function; the bare name would find this member and
  // recurse.
  return bm::compareVersion(a, b);
}

SuperCore::SuperCore(SuperConfig cfg, std::string cfg_path, EdgeConfig edge_template, IG* graph,
                     SuperEngines* engines, Logger log, std::string version)
    : graph_(graph),
      engines_(engines),
      log_(std::move(log)),
      loginfo_(cfg.LogLevel),
      salt_(NewHashSalt()),
      version_(std::move(version)),
      passwords_(cfg.Passwords),
      sconfig_path_(std::move(cfg_path)) {
  // The initialisers above have already copied LogLevel and Passwords out of cfg, so moving it
  // here leaves them intact. The lock is for the guarded members; no thread of this object runs
  // yet.
  WriterLock l(&mu_);
  sconfig_ = std::move(cfg);
  econfig_tmp_ = std::move(edge_template);
}

SuperCore::~SuperCore() { Stop(); }

Status SuperCore::AddConfiguredPeers() {
  WriterLock l(&mu_);
  std::vector<SuperPeerInfo> peers = sconfig_.Peers;
  // Stops at the first edge that fails: those before it stay admitted, and the peer list is not
  // refreshed.
  for (const SuperPeerInfo& p : peers) BM_RETURN_IF_ERROR(super_peeradd(p));
  get_api_peers();
  return Status::OK();
}

// ------------------------------------------------------------ membership

Status SuperCore::super_peeradd(const SuperPeerInfo& peerconf) {
  // All checks come before the first change, so a bad key, a special ID or an unfinished removal
  // leaves the maps and engines as they were.
  auto pk = NoisePublicKey::FromBase64(peerconf.PubKey);
  if (!pk.ok()) return Status::Error("error decode base64 :" + pk.status().message());
  NoisePresharedKey psk;
  if (!peerconf.PSKey.empty()) {
    auto k = NoisePresharedKey::FromBase64(peerconf.PSKey);
    if (!k.ok()) return Status::Error("error decode base64 :" + k.status().message());
    psk = *k;
  }
  if (peerconf.NodeID >= NodeID_Special) {
    return Status::Error(
        StrFormat("error create peer id :ID %u is a special NodeID", peerconf.NodeID));
  }
  // A removal of the same edge still sending its notices is called off, so
  // that a quick delete and re-add leaves the edge in place.  A removal of
  // another edge under this ID or key must finish first.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const PendingRemoval& rm = *it->second;
    bool same_id = rm.id == peerconf.NodeID, same_key = rm.pk == *pk;
    if (!same_id && !same_key) continue;
    // Both ID and key must match, and the engines must not be in the middle of being cleared. For
    // example, re-adding node 5 with its old key during the notices cancels the removal, but node
    // 5 with a new key gets the retry error below.
    if (same_id && same_key && !rm.removing.load()) {
      it->second->cancelled = true;
      pending_.erase(it);
      break;
    }
    return Status::Error("error create peer id :the removal of node " + VertexToString(rm.id) +
                         " is still in progress, retry shortly");
  }
  bool added_v4 = false;
  if (engines_->HasKey(kSuperV4)) {
    Status st = engines_->AddPeer(kSuperV4, *pk, peerconf.NodeID, psk, peerconf.EndPoint);
    if (!st.ok()) return Status::Error("error create peer id :" + st.message());
    added_v4 = true;
  }
  if (engines_->HasKey(kSuperV6)) {
    Status st = engines_->AddPeer(kSuperV6, *pk, peerconf.NodeID, psk, peerconf.EndPoint);
    if (!st.ok()) {
      // Leave nothing half-added behind.
      if (added_v4) engines_->RemovePeer(kSuperV4, *pk);
      return Status::Error("error create peer id :" + st.message());
    }
  }
  // The records are reached by ID here and by the base64 key text in the two maps below. The
  // published list is not refreshed here, and get_api_peers walks sconfig_.Peers, so an edge
  // appears in it only once it is in both places and the caller has refreshed.
  PeerID2Info_[peerconf.NodeID] = peerconf;
  // A fresh state has no LastSeen mark, so the edge counts as not alive until it registers, and
  // unforced pushes skip it.
  auto state = std::make_shared<PeerState>();
  state->pk = *pk;
  state->SuperParamState.Store(ParamsHashLocked(peerconf.AdditionalCost));
  PeerState_[peerconf.PubKey] = state;
  PeerIPs_[peerconf.PubKey] = HttpPeerLocalIP{};
  return Status::OK();
}

// Drops the edge from the shared maps at once but leaves it in the engines, because the notices
// still have to reach it. The background thread clears the engines and the graph afterwards.
void SuperCore::super_peerdel(Vertex toDelete) {
  auto it = PeerID2Info_.find(toDelete);
  if (it == PeerID2Info_.end()) return;
  // Copied because erasing the entry below would destroy the string the other erasures need.
  std::string pubkey = it->second.PubKey;
  pskdb_.DelNode(toDelete);
  PeerState_.erase(pubkey);
  PeerIPs_.erase(pubkey);
  PeerID2Info_.erase(it);
  auto rm = std::make_shared<PendingRemoval>();
  rm->id = toDelete;
  auto pk = NoisePublicKey::FromBase64(pubkey);
  if (pk.ok()) rm->pk = *pk;
  pending_[toDelete] = rm;
  // Counted before the thread starts, so that Stop cannot miss it. The thread is detached and uses
  // this object, which makes that wait the only thing keeping the object alive for it.
  notices_.Add(1);
  std::thread([this, rm] {
    super_peerdel_notify(rm);
    notices_.Done();
  }).detach();
}

void SuperCore::super_peerdel_notify(std::shared_ptr<PendingRemoval> rm) {
  ServerUpdateMsg m;
  m.Node_id = rm->id;
  m.Action = ServerCommand_Shutdown;
  m.Code = 2;
  m.Params = "You've been removed from supernode.";
  std::string packet = Frame(rm->id, NodeID_SuperNode, GetByte(m));
  // Up to ten rounds, one interval apart: about one second at the default 100 ms. The edge may be
  // reachable over either family, so each round tries both. A cancelled removal ends at the next
  // check.
  for (int i = 0; i < 10 && !rm->cancelled.load(); ++i) {
    engines_->SendControl(kSuperV4, rm->pk, ServerUpdate, Bytes(packet));
    engines_->SendControl(kSuperV6, rm->pk, ServerUpdate, Bytes(packet));
    std::this_thread::sleep_for(notice_interval_);
  }
  {
    // The last cancel check and the setting of removing share one exclusive section, and
    // super_peeradd runs under the same lock. A re-add therefore either cancels before this point
    // or sees removing and is told to retry; it cannot slip in between and have its new peer
    // deleted below.
    WriterLock l(&mu_);
    if (rm->cancelled.load()) return;
    rm->removing = true;
  }
  engines_->RemovePeerByID(kSuperV4, rm->id);
  engines_->RemovePeerByID(kSuperV6, rm->id);
  graph_->RemoveVirt(rm->id, false, false);
  // The graph's change test compares only the next hops that remain, so
  // the next pass publishes the table without the node regardless.
  table_republish_ = true;
  table_dirty_ = true;
  WriterLock l(&mu_);
  auto it = pending_.find(rm->id);
  // The pointer comparison makes sure this thread erases its own entry and not one stored later
  // under the same ID.
  if (it != pending_.end() && it->second == rm) pending_.erase(it);
}

// ------------------------------------------------------------ data sets

API_SuperParams SuperCore::ParamsLocked(double additional_cost) {
  API_SuperParams p;
  p.SendPingInterval = sconfig_.SendPingInterval;
  p.HttpPostInterval = sconfig_.HttpPostInterval;
  p.PeerAliveTimeout = sconfig_.PeerAliveTimeout;
  p.DampingFilterRadius = sconfig_.DampingFilterRadius;
  p.AdditionalCost = additional_cost;
  return p;
}

std::string SuperCore::ParamsHashLocked(double additional_cost) {
  // The additional cost is part of the hashed text, so two edges with different costs hold
  // different parameter hashes.
  return SaltedStateHash(ToJson(ParamsLocked(additional_cost)), salt_);
}

bool SuperCore::AliveLocked(const PeerState& st) {
  SeenMark seen = st.LastSeen.Load();
  if (!seen.valid) return false;
  // Compared as doubles because the timeout is in seconds and may be fractional. With a timeout of
  // 70, an edge seen at 10 s is alive until just before 80 s and dead at exactly 80 s.
  return static_cast<double>(seen.mono_ns) + sconfig_.PeerAliveTimeout * 1e9 >
         static_cast<double>(SeenMarkNow());
}

// Rebuilds the whole list from the engines' current endpoints and each edge's alive state, then
// hashes it. Callers compare the hash before and after to learn whether anything changed,
// including an edge that merely timed out.
void SuperCore::get_api_peers() {
  API_Peers peers;
  for (const SuperPeerInfo& cp : sconfig_.Peers) {
    auto info = PeerID2Info_.find(cp.NodeID);
    if (info == PeerID2Info_.end()) continue;
    const SuperPeerInfo& p = info->second;
    std::string conn[2] = {engines_->Connurl(kSuperV4, p.NodeID),
                           engines_->Connurl(kSuperV6, p.NodeID)};
    if (!p.ExternalIP.empty()) {
      std::string x =
          p.ExternalIP.find(':') != std::string::npos ? "[" + p.ExternalIP + "]" : p.ExternalIP;
      for (int fam = 0; fam < 2; ++fam) {
        size_t colon = conn[fam].rfind(':');
        if (colon == std::string::npos) continue;
        EnabledAf af{fam == kSuperV4, fam == kSuperV6};
        auto r = net::LookupIP(x + ":" + conn[fam].substr(colon + 1), af, 0);
        // A failed lookup keeps the endpoint reported by the engine.
        if (r.ok()) conn[fam] = r->addr;
      }
    }
    // An edge with no known endpoint in either family is left out of the list altogether.
    if (conn[0].empty() && conn[1].empty()) continue;
    API_Peerinfo e;
    e.NodeID = p.NodeID;
    e.PSKey = p.PSKey;
    API_connurl c;
    auto st = PeerState_.find(p.PubKey);
    // An edge that is not alive stays listed with its key but without endpoints, so its going
    // silent changes the list and its hash.
    if (st != PeerState_.end() && AliveLocked(*st->second)) {
      if (!conn[0].empty()) c.ExternalV4 = std::map<std::string, double>{{conn[0], 4}};
      if (!conn[1].empty()) c.ExternalV6 = std::map<std::string, double>{{conn[1], 6}};
      if (!p.SkipLocalIP) {
        const HttpPeerLocalIP& ips = PeerIPs_[p.PubKey];
        c.LocalV4 = ips.LocalIPv4;
        c.LocalV6 = ips.LocalIPv6;
      }
    }
    e.Connurl = c;
    peers[p.PubKey] = std::move(e);
  }
  PeerInfo_ = std::move(peers);
  PeerInfo_hash_ = SaltedStateHash(ToJson(PeerInfo_), salt_);
}

void SuperCore::PublishTable() {
  RouteTableRef t = graph_->GetNHTable(true);
  if (t == published_) return;
  published_ = t;
  // A large table takes a while to render and compress: done before the
  // lock, once for every edge that downloads this version.
  auto text = std::make_shared<const std::string>(NextHopTableToJson(t->nh()));
  std::string hash = SaltedStateHash(*text, salt_);
  std::shared_ptr<const std::string> gz;
  if (!text->empty()) gz = std::make_shared<const std::string>(Gzip(*text, kTableGzipLevel));
  {
    // Text, gzip form and hash change in one exclusive section, so a download cannot pair the hash
    // of one version with the bytes of another.
    WriterLock l(&mu_);
    NhTableStr_ = std::move(text);
    NhTableGzip_ = std::move(gz);
    NhTable_Hash_ = std::move(hash);
  }
  // The push needs just the shared side, so the exclusive lock is given up first and downloads can
  // run while the packets go out.
  ReaderLock l(&mu_);
  PushNhTable(false);
}

void SuperCore::RecalculateOnce() {
  MutexLock r(&recalc_mu_);
  // The mark is cleared before the work starts. A report arriving during the recomputation sets it
  // again and is picked up by the next pass instead of being lost.
  if (!table_dirty_.exchange(false)) return;
  const bool republish = table_republish_.exchange(false);
  if (graph_->RecalculateNhTable(true) || republish) PublishTable();
}

// ------------------------------------------------------------ pushes

void SuperCore::SendToEdge(const NoisePublicKey& pk, std::span<const uint8_t> packet) {
  engines_->SendControl(kSuperV4, pk, ServerUpdate, packet);
  engines_->SendControl(kSuperV6, pk, ServerUpdate, packet);
}

void SuperCore::PushNhTable(bool force) {
  ServerUpdateMsg m{NodeID_SuperNode, ServerCommand_UpdateNhTable, 0, NhTable_Hash_};
  std::string packet = Frame(NodeID_SuperNode, NodeID_SuperNode, GetByte(m));
  for (const auto& [key, st] : PeerState_) {
    // Without force, edges that are silent or already hold this hash are skipped; with force,
    // every configured edge gets the notice.
    if (!force && (!AliveLocked(*st) || st->NhTableState.Load() == NhTable_Hash_)) continue;
    SendToEdge(st->pk, Bytes(packet));
  }
}

void SuperCore::PushPeerinfo(bool force) {
  ServerUpdateMsg m{NodeID_SuperNode, ServerCommand_UpdatePeer, 0, PeerInfo_hash_};
  std::string packet = Frame(NodeID_SuperNode, NodeID_SuperNode, GetByte(m));
  for (const auto& [key, st] : PeerState_) {
    if (!force && (!AliveLocked(*st) || st->PeerInfoState.Load() == PeerInfo_hash_)) continue;
    SendToEdge(st->pk, Bytes(packet));
  }
}

void SuperCore::PushServerParams(bool force) {
  // Unlike the other two pushes, the packet is built per edge, since the wanted hash depends on
  // that edge's additional cost.
  for (const auto& [key, st] : PeerState_) {
    std::string want = st->SuperParamState.Load();
    if (!force && (!AliveLocked(*st) || st->SuperParamStateClient.Load() == want)) continue;
    ServerUpdateMsg m{NodeID_SuperNode, ServerCommand_UpdateSuperParams, 0, want};
    SendToEdge(st->pk, Bytes(Frame(NodeID_SuperNode, NodeID_SuperNode, GetByte(m))));
  }
}

// Force applies to the table alone; peer list and parameters go just to live edges that lack them.
// The lock is released between the steps so that a waiting writer can get in.
void SuperCore::PushSettingsOnce(bool force) {
  {
    ReaderLock l(&mu_);
    PushNhTable(force);
  }
  {
    ReaderLock l(&mu_);
    PushPeerinfo(false);
  }
  {
    ReaderLock l(&mu_);
    PushServerParams(false);
  }
}

// ------------------------------------------------------------ events

Status SuperCore::server_process_RegisterMsg(int fam, Vertex peer_id, const NoisePublicKey& pk,
                                             const RegisterMsg& content) {
  ServerUpdateMsg reply{peer_id, 0, 0, ""};
  if (content.Node_id != peer_id) {
    reply.Action = ServerCommand_ThrowError;
    reply.Code = 1;
    reply.Params = StrFormat("Your nodeID: %u is not match with registered nodeID: %u",
                             content.Node_id, peer_id);
  }
  // Checked even after an ID mismatch, so when both are wrong the version error replaces the ID
  // error in the single reply.
  if (!compareVersion(content.Version, version_)) {
    reply.Action = ServerCommand_ThrowError;
    reply.Code = 38;
    reply.Params = "Your version: \"" + content.Version +
                   "\" is not compatible with our version: \"" + version_ + "\"";
  }
  if (reply.Action != 0) {
    std::string packet = Frame(NodeID_SuperNode, NodeID_SuperNode, GetByte(reply));
    engines_->SendControl(fam, pk, ServerUpdate, Bytes(packet));
    // A refused registration still returns OK: the edge has been told, and nothing is queued.
    return Status::OK();
  }
  events_.Push(Event(content));
  return Status::OK();
}

void SuperCore::QueuePong(const PongMsg& pong) { events_.Push(Event(pong)); }

void SuperCore::HandleRegisterEvent(const RegisterMsg& content) {
  WriterLock l(&mu_);
  bool push_peer = false, push_nh = false, push_params = false;
  // Special IDs match no edge. The timeout check's dummy registration takes this path: it updates
  // no state but still gets the peer list refreshed below.
  auto info =
      content.Node_id < NodeID_Special ? PeerID2Info_.find(content.Node_id) : PeerID2Info_.end();
  if (info != PeerID2Info_.end()) {
    auto it = PeerState_.find(info->second.PubKey);
    if (it != PeerState_.end()) {
      PeerState& st = *it->second;
      // Must come before the refresh and the pushes below, which both test for alive. Otherwise an
      // edge returning after a silence would be listed without endpoints and skipped by the very
      // push it needs.
      st.LastSeen.Store(SeenMark{Instant::Now(), SeenMarkNow(), true});
      // The post-count floor only rises for the same key, so a registration
      // carrying an older count cannot make a used token valid again; a new
      // key (the edge restarted) starts over.
      if (st.JETSecret.Load() != content.JWTSecret) {
        st.JETSecret.Store(content.JWTSecret);
        st.httpPostCount = content.HttpPostCount;
      } else if (content.HttpPostCount > st.httpPostCount.load()) {
        st.httpPostCount = content.HttpPostCount;
      }
      // The edge's own report replaces what was recorded, even if a download had set it. A
      // difference from the record triggers the push, which then compares with the current hash
      // and may find nothing to send.
      if (content.NhStateHash != st.NhTableState.Load()) {
        st.NhTableState.Store(content.NhStateHash);
        push_nh = true;
      }
      if (content.PeerStateHash != st.PeerInfoState.Load()) {
        st.PeerInfoState.Store(content.PeerStateHash);
        push_peer = true;
      }
      if (content.SuperParamStateHash != st.SuperParamStateClient.Load()) {
        st.SuperParamStateClient.Store(content.SuperParamStateHash);
        push_params = true;
      }
    }
  }
  std::string old = PeerInfo_hash_;
  get_api_peers();
  // A changed hash reaches every live edge that lacks it, not just the one that registered; this
  // is how the others learn of a new endpoint.
  if (push_peer || old != PeerInfo_hash_) PushPeerinfo(false);
  if (push_nh) PushNhTable(false);
  if (push_params) PushServerParams(false);
}

void SuperCore::HandleReportEvent(const PongMsg& pong) {
  // The timeout check's marker: links may have expired.
  if (pong.Src_nodeID >= NodeID_Special || pong.Dst_nodeID >= NodeID_Special) {
    table_dirty_ = true;
    return;
  }
  PongMsg p = pong;
  {
    ReaderLock l(&mu_);
    auto info = PeerID2Info_.find(p.Dst_nodeID);
    // A non-negative cost configured for the destination node overrides the reported one; a
    // negative one leaves the report's own value. With 10 configured, a report carrying 3 enters
    // the graph as 10.
    if (info != PeerID2Info_.end() && info->second.AdditionalCost >= 0) {
      p.AdditionalCost = info->second.AdditionalCost;
    }
  }
  (void)graph_->UpdateLatencyMulti({p}, false, false);
  table_dirty_ = true;
}

void SuperCore::RoutineEvents() {
  Event ev;
  // One thread handles events in queue order. The loop ends when Pop returns false, which Stop
  // relies on after closing the queue.
  while (events_.Pop(&ev)) {
    if (auto* r = std::get_if<RegisterMsg>(&ev)) {
      HandleRegisterEvent(*r);
    } else {
      HandleReportEvent(std::get<PongMsg>(ev));
    }
  }
}

void SuperCore::RoutinePushSettings() {
  double interval;
  {
    // Read again on each pass, so a changed interval takes effect without a restart.
    ReaderLock l(&mu_);
    interval = sconfig_.RePushConfigInterval;
  }
  int64_t now = SeenMarkNow();
  // The first pass is forced explicitly because the clock starts near zero: with lastforce_ns_ at
  // 0 and an interval of 30, the first forced push would otherwise wait about 30 s.
  bool force = !forced_once_ ||
               static_cast<double>(now) > static_cast<double>(lastforce_ns_) + interval * 1e9;
  if (force) {
    lastforce_ns_ = now;
    forced_once_ = true;
  }
  PushSettingsOnce(force);
}

// Queues two markers instead of doing the work here, so that it runs on the event loop. The
// registration refreshes the peer list, where edges may have timed out; the report marks the table
// stale.
void SuperCore::RoutineTimeoutCheck() {
  RegisterMsg dummy;
  dummy.Node_id = NodeID_SuperNode;
  // This text is not compared with anything: the message goes straight to the queue, past the
  // version check in server_process_RegisterMsg.
  dummy.Version = "dummy";
  if (!events_.Push(Event(dummy))) return;
  PongMsg pong;
  pong.Src_nodeID = NodeID_SuperNode;
  pong.Dst_nodeID = NodeID_SuperNode;
  events_.Push(Event(pong));
}

void SuperCore::Start() {
  double check;
  {
    ReaderLock l(&mu_);
    // Read once: the timeout task keeps this interval until it is started again.
    check = sconfig_.GraphRecalculateSetting.TimeoutCheckInterval;
  }
  event_loop_ = std::thread([this] { RoutineEvents(); });
  push_task_ =
      PeriodicTask::Start("super-push", 1.0, [this](const StopToken&) { RoutinePushSettings(); });
  // A zero interval (refused at load) leaves the task off instead of spinning.
  timeout_task_ = PeriodicTask::Start("super-timeout", check,
                                      [this](const StopToken&) { RoutineTimeoutCheck(); });
  table_task_ =
      PeriodicTask::Start("super-table", std::chrono::duration<double>(kTableBatch).count(),
                          [this](const StopToken&) { RecalculateOnce(); });
}

// The queue closes first because a timer blocked on a full queue could not finish its pass and its
// Stop would hang. The event loop is joined after the timers that feed it. Removal notices come
// last and may take about a second at the default interval.
void SuperCore::Stop() {
  events_.Close();  // also releases a timer waiting for room
  if (push_task_) push_task_->Stop();
  if (timeout_task_) timeout_task_->Stop();
  if (table_task_) table_task_->Stop();
  if (event_loop_.joinable()) event_loop_.join();
  notices_.Wait();
}

// ------------------------------------------------------------ inspection

std::string SuperCore::NhTableHash() {
  ReaderLock l(&mu_);
  return NhTable_Hash_;
}
std::string SuperCore::PeerInfoHash() {
  ReaderLock l(&mu_);
  return PeerInfo_hash_;
}
// Returns shared ownership, so the state stays valid for the caller even if the edge is removed
// meanwhile. Null for an unknown key.
std::shared_ptr<PeerState> SuperCore::StateOf(const std::string& pubkey) {
  ReaderLock l(&mu_);
  auto it = PeerState_.find(pubkey);
  return it == PeerState_.end() ? nullptr : it->second;
}
bool SuperCore::Knows(Vertex id) {
  ReaderLock l(&mu_);
  return PeerID2Info_.count(id) != 0;
}
// Returns a copy, so the caller can read it after the lock is released.
SuperConfig SuperCore::Config() {
  ReaderLock l(&mu_);
  return sconfig_;
}

}  // namespace bm
