// The edge HTTP API: the three downloads (parameters, peer list, next-hop
// table) and the report post.
#include <algorithm>

#include "common/gzip.h"
#include "common/topic_log.h"
#include "super/super_core.h"
#include "wire/post_token.h"

namespace bm {
namespace {

constexpr const char* kNotMatch = "Paramater PubKey: NodeID and PubKey are not match";
constexpr const char* kNoState =
    "Paramater PubKey: Not found in httpobj.http_PeerState, this shouldn't happen. Please report "
    "to the author.";
constexpr const char* kStateWrong = "Paramater State: State not correct";
constexpr const char* kSpecialID = "Paramater NodeID: Can't use special nodeID.";

// With an empty body this also prepares an answer whose bytes are attached through `shared`, as
// edge_get_nhtable does.
HttpAnswer Json(std::string body) {
  HttpAnswer a;
  a.status = 200;
  a.body = std::move(body);
  a.content_type = "application/json";
  return a;
}

}  // namespace

// Reads the parameters common to the three downloads. It touches no shared state, so the handlers
// call it before taking the lock. On nullopt the handler returns `w` as the answer.
std::optional<SuperCore::DownloadReq> SuperCore::DownloadOpening(const HttpRequest& r,
                                                                 HttpAnswer* w) {
  auto pubkey = extractParamsStr(r.query, "PubKey", w);
  if (!pubkey) return std::nullopt;
  auto state = extractParamsStr(r.query, "State", w);
  if (!state) return std::nullopt;
  auto id = extractParamsVertex(r.query, "NodeID", w);
  if (!id) return std::nullopt;
  if (*id >= NodeID_Special) {
    WriteAnswer(w, 400, kSpecialID);
    return std::nullopt;
  }
  return DownloadReq{*pubkey, *state, *id};
}

// The caller must hold `mu_` and keep it while using `*info`, which points into PeerID2Info_.
// `want` gives the state the edge has to name, and `held` selects the field that records which
// state it fetched. On a null return `w` carries the error and `*info` is not set.
std::shared_ptr<PeerState> SuperCore::DownloadCheckLocked(
    const DownloadReq& q, const std::function<std::string(const PeerState&)>& want,
    Cell<std::string> PeerState::*held, const SuperPeerInfo** info, HttpAnswer* w) {
  auto it = PeerID2Info_.find(q.id);
  if (it == PeerID2Info_.end() || it->second.PubKey != q.pubkey) {
    WriteAnswer(w, 404, kNotMatch);
    return nullptr;
  }
  auto st = PeerState_.find(q.pubkey);
  if (st == PeerState_.end()) {
    WriteAnswer(w, 500, kNoState);
    return nullptr;
  }
  // The edge must ask for the current version by its state. A stale request gets 404 and leaves
  // the recorded state alone.
  if (q.state != want(*st->second)) {
    WriteAnswer(w, 404, kStateWrong);
    return nullptr;
  }
  ((*st->second).*held).Store(q.state);
  *info = &it->second;
  return st->second;
}

HttpAnswer SuperCore::edge_get_superparams(const HttpRequest& r) {
  HttpAnswer w;
  auto q = DownloadOpening(r, &w);
  if (!q) return w;
  ReaderLock l(&mu_);
  const SuperPeerInfo* info;
  auto want = [](const PeerState& st) { return st.SuperParamState.Load(); };
  if (!DownloadCheckLocked(*q, want, &PeerState::SuperParamStateClient, &info, &w)) return w;
  // The body is built with the lock still held, because `info` points into the locked map.
  return Json(ToJson(ParamsLocked(info->AdditionalCost)));
}

// Builds the peer list as seen by the asking edge: the keys are those of its own links, and its
// own SkipLocalIP setting decides whether local addresses are shown.
HttpAnswer SuperCore::edge_get_peerinfo(const HttpRequest& r) {
  HttpAnswer w;
  auto q = DownloadOpening(r, &w);
  if (!q) return w;
  ReaderLock l(&mu_);
  const SuperPeerInfo* info;
  // The hash is read here, under the lock; the lambda only sees the copy.
  const std::string hash = PeerInfo_hash_;
  auto want = [&hash](const PeerState&) { return hash; };
  if (!DownloadCheckLocked(*q, want, &PeerState::PeerInfoState, &info, &w)) return w;
  const bool skip_local = info->SkipLocalIP;
  const bool inter_psk = sconfig_.UsePSKForInterEdge;
  API_Peers out;
  for (const auto& [key, e] : PeerInfo_) {
    API_Peerinfo a;
    a.NodeID = e.NodeID;
    if (inter_psk) {
      // There is no link from an edge to itself, so it is left out of its own list; with
      // inter-edge keys off it is listed like the others.
      if (e.NodeID == q->id) continue;
      // The key does not depend on the order of the pair, so the other edge finds the same one in
      // its own download, whichever asks first. The key store has its own leaf lock and can be
      // called with `mu_` held.
      NoisePresharedKey k = pskdb_.GetPSK(q->id, e.NodeID);
      if (!k.IsZero()) a.PSKey = k.ToBase64();
    }
    // The edge-to-super key the cache holds is never sent.
    a.Connurl = e.Connurl;
    // The flag belongs to the asking edge, not to the listed peer, so it blanks the local
    // addresses of every entry in this answer.
    if (skip_local && a.Connurl) {
      a.Connurl->LocalV4 = std::map<std::string, double>{};
      a.Connurl->LocalV6 = std::map<std::string, double>{};
    }
    out[key] = std::move(a);
  }
  return Json(ToJson(out));
}

HttpAnswer SuperCore::edge_get_nhtable(const HttpRequest& r) {
  HttpAnswer w;
  auto q = DownloadOpening(r, &w);
  if (!q) return w;
  ReaderLock l(&mu_);
  const SuperPeerInfo* info;
  const std::string hash = NhTable_Hash_;
  auto want = [&hash](const PeerState&) { return hash; };
  if (!DownloadCheckLocked(*q, want, &PeerState::NhTableState, &info, &w)) return w;
  // The bytes made when the table was published, not a copy: a large
  // network's table is megabytes and every edge downloads it at once.
  HttpAnswer a = Json("");
  // Sent with both forms, so that an HTTP cache keeps the gzip and plain answers apart.
  a.headers.emplace_back("Vary", "Accept-Encoding");
  // Without a compressed form the plain bytes go out, even to a client that accepts gzip.
  if (r.accept_gzip && NhTableGzip_) {
    a.shared = NhTableGzip_;
    a.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    a.shared = NhTableStr_;
  }
  return a;
}

// Works in three phases: find the edge under the shared lock, verify and decode the report with no
// lock held, then take the exclusive lock, repeat the checks that may have gone stale and apply
// the result. The counter, addresses and latencies change only after the last check, so a rejected
// report does not use up its counter value.
HttpAnswer SuperCore::edge_post_nodeinfo(const HttpRequest& r) {
  HttpAnswer w;
  auto id = extractParamsVertex(r.query, "NodeID", &w);
  if (!id) return w;
  auto pubkey = extractParamsStr(r.query, "PubKey", &w);
  if (!pubkey) return w;
  if (*id >= NodeID_Special) {
    WriteAnswer(&w, 400, kSpecialID);
    return w;
  }
  auto sig = extractParamsStr(r.query, "JWTSig", &w);
  if (!sig) return w;

  // The body was read in full by the server before this handler ran, and
  // the checks below (token, digest, decompression, decoding) run without
  // the exclusive lock; only applying the result takes it.
  std::shared_ptr<PeerState> st;
  {
    ReaderLock l(&mu_);
    auto info = PeerID2Info_.find(*id);
    if (info == PeerID2Info_.end() || info->second.PubKey != *pubkey) {
      WriteAnswer(&w, 404, "NodeID and PunKey are not match");
      return w;
    }
    auto it = PeerState_.find(*pubkey);
    if (it == PeerState_.end()) {
      WriteAnswer(&w, 404, "NodeID and PunKey are not match");
      return w;
    }
    // The shared pointer keeps the state alive once the lock is released, even if the peer is
    // removed meanwhile.
    st = it->second;
  }
  // The secret and the counter are snapshots; both are compared again under the exclusive lock.
  JWTSecret secret = st->JETSecret.Load();
  uint64_t floor = st->httpPostCount.load();
  const bool no_key = std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; });
  Result<API_report_peerinfo_jwt_claims> claims =
      no_key ? Result<API_report_peerinfo_jwt_claims>(
                   Status::Invalid("no key for this edge yet (it has not registered)"))
             : VerifyPostToken(*sig, std::string_view(reinterpret_cast<const char*>(secret.data()),
                                                      secret.size()));
  if (!claims.ok()) {
    WriteAnswer(&w, 400,
                "Paramater JWTSig: Signature verification failed: " + claims.status().message());
    return w;
  }
  auto too_small = [&](uint64_t want) {
    WriteAnswer(&w, 400,
                StrFormat("Request body: postcount too small: {%llu}",
                          static_cast<unsigned long long>(want)));
    return w;
  };
  // `floor` is the lowest counter still accepted. After a report with 7 it is 8, so a second 7 is
  // refused while a jump to 12 passes.
  if (claims->PostCount < floor) return too_small(floor);
  // The claim ties the signed token to this body. The hash covers the bytes as received, still
  // compressed, so a mismatch is refused before anything is unpacked.
  if (claims->BodyHash != PostBodyHash(r.body)) {
    WriteAnswer(&w, 400, "Request body: hash not match: " + claims->BodyHash);
    return w;
  }
  Result<std::string> raw = GUzip(r.body, SuperLimits::kMaxReport);
  if (!raw.ok()) {
    WriteAnswer(&w, 400, "Request body: gzip unzip failed");
    return w;
  }
  Result<API_report_peerinfo> report = ParseAPI_report_peerinfo(*raw);
  if (!report.ok()) {
    WriteAnswer(&w, 400, "Request body: Error parsing request body: " + report.status().message());
    return w;
  }

  WriterLock l(&mu_);
  // Both maps are searched afresh, since iterators from the first phase may be invalid by now.
  // Comparing the pointers catches a peer that was removed and added again under the same key: the
  // counter would otherwise be written to a state no longer in use.
  auto info = PeerID2Info_.find(*id);
  auto cur = PeerState_.find(*pubkey);
  if (info == PeerID2Info_.end() || info->second.PubKey != *pubkey || cur == PeerState_.end() ||
      cur->second != st) {
    WriteAnswer(&w, 404, "NodeID and PunKey are not match");
    return w;
  }
  // Another post with the same counter may have been applied meanwhile.
  floor = st->httpPostCount.load();
  if (claims->PostCount < floor) return too_small(floor);
  // The token was verified with the earlier secret, so a key change since then voids that result.
  if (st->JETSecret.Load() != secret) {
    WriteAnswer(&w, 400, "Paramater JWTSig: Signature verification failed: the edge's key changed");
    return w;
  }
  // The first report creates the entry; later ones replace both address lists rather than merge
  // into them.
  HttpPeerLocalIP& ips = PeerIPs_[*pubkey];
  ips.LocalIPv4 = report->LocalV4s;
  ips.LocalIPv6 = report->LocalV6s;
  st->httpPostCount = claims->PostCount + 1;
  st->LastSeen.Store(SeenMark{Instant::Now(), SeenMarkNow(), true});

  std::vector<PongMsg> used;
  used.reserve(report->Pongs.size());
  // Each pong is taken by value, so setting its cost below leaves the parsed report unchanged.
  for (PongMsg p : report->Pongs) {
    // An edge may report only latencies measured toward itself. Other entries are logged and
    // dropped without failing the rest of the report.
    if (p.Dst_nodeID == *id) {
      // A configured cost of 0 or more overrides the reported one; a negative setting keeps what
      // the edge sent.
      if (info->second.AdditionalCost >= 0) p.AdditionalCost = info->second.AdditionalCost;
      BM_LOG_CONTROL(loginfo_, "Control: Recv %s S:%u D:%u From: %u IP:%s(HTTP)\n",
                     p.ToString().c_str(), p.Src_nodeID, p.Dst_nodeID, *id, r.remote.c_str());
      used.push_back(p);
    } else {
      BM_LOG_CONTROL(loginfo_,
                     "Control: Dropped because not correct dst: Recv %s S:%u D:%u From: %u "
                     "IP:%s(HTTP)\n",
                     p.ToString().c_str(), p.Src_nodeID, p.Dst_nodeID, *id, r.remote.c_str());
    }
  }
  // The table is recomputed once for all reports of a batch.
  if (!used.empty()) {
    (void)graph_->UpdateLatencyMulti(used, false, false);
    // This handler only marks the table and does not recompute it. If every pong was dropped the
    // flag stays as it was, and the edge still gets 200.
    table_dirty_ = true;
  }
  WriteAnswer(&w, 200, "OK");
  return w;
}

}  // namespace bm
