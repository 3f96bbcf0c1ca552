/*
 * Turns a device status into a view with named peers, then prints that view as text or JSON.
 * KeyNamesOf first reduces an edge or super file to a table of public keys, MakeNodeView looks
 * each reported peer up in it and sorts the result, and the two renderers read only the finished
 * view. MakeNodeView does not check that the file fits the node; FileBelongsTo answers that
 * separately. Both renderers take the current time as an argument, so the same view and time give
 * the same output.
 */
#include "uapi/node_view.h"

#include <algorithm>
#include <cinttypes>

#include "common/status.h"

namespace bm {

namespace {

std::string PeerTitle(const PeerView& p) {
  if (!p.id) return "peer (key not in the node's file)";
  if (*p.id == NodeID_SuperNode) return "peer super node";
  return "peer " + std::to_string(*p.id) + (p.name.empty() ? "" : " (" + p.name + ")");
}

void AddKey(KeyNames* n, const std::string& b64, Vertex id, const std::string& name) {
  // Text that does not parse as a key adds no entry, so one bad key costs only that peer its name.
  auto k = NoisePublicKey::FromBase64(b64);
  if (k.ok()) n->peers.push_back({*k, id, name});
}

bool PrivateKeyMatches(const std::string& b64, const UapiDeviceStatus& st) {
  auto sk = NoisePrivateKey::FromBase64(b64);
  // A node without a private key matches no file.
  if (!sk.ok() || st.private_key.IsZero()) return false;
  return sk->PublicKey() == st.private_key.PublicKey();
}

int64_t AgeOf(int64_t when, int64_t now) {
  // Returns -1 for "no handshake yet", which both renderers test as age < 0. A time stamp ahead of
  // now is clamped to 0, so it cannot be mistaken for that.
  return when == 0 ? -1 : std::max<int64_t>(0, now - when);
}

}  // namespace

PeerView PeerViewOf(const UapiPeerStatus& ps) {
  PeerView p;
  p.public_key = ps.public_key;
  p.endpoint = ps.endpoint;
  p.last_handshake_nano = ps.last_handshake_nano;
  p.tx_bytes = ps.tx_bytes;
  p.rx_bytes = ps.rx_bytes;
  p.persistent_keepalive = ps.persistent_keepalive_interval;
  p.preshared_key = !ps.preshared_key.IsZero();
  return p;
}

void SortPeers(std::vector<PeerView>* peers) {
  std::sort(peers->begin(), peers->end(), [](const PeerView& a, const PeerView& b) {
    // Named peers by ID (the super node's reserved ID sorts last), then
    // unnamed ones by key.
    if (a.id.has_value() != b.id.has_value()) return a.id.has_value();
    if (a.id && *a.id != *b.id) return *a.id < *b.id;
    // Reached by two unnamed peers and also by two with the same ID, such as a super node's V4 and
    // V6 keys, so the order does not depend on the input.
    return a.public_key.ToBase64() < b.public_key.ToBase64();
  });
}

KeyNames KeyNamesOf(const EdgeConfig& cfg, const std::string& path) {
  KeyNames n;
  n.file = path;
  n.self_id = cfg.NodeID;
  for (const PeerInfo& p : cfg.Peers) AddKey(&n, p.PubKey, p.NodeID, "");
  const SuperInfo& sn = cfg.DynamicRoute.SuperNode;
  AddKey(&n, sn.PubKeyV4, NodeID_SuperNode, "");
  AddKey(&n, sn.PubKeyV6, NodeID_SuperNode, "");
  return n;
}

KeyNames KeyNamesOf(const SuperConfig& cfg, const std::string& path) {
  KeyNames n;
  n.file = path;
  n.self_id = NodeID_SuperNode;
  for (const SuperPeerInfo& p : cfg.Peers) AddKey(&n, p.PubKey, p.NodeID, p.Name);
  return n;
}

bool FileBelongsTo(const EdgeConfig& cfg, const UapiDeviceStatus& st) {
  return PrivateKeyMatches(cfg.PrivKey, st);
}

bool FileBelongsTo(const SuperConfig& cfg, const UapiDeviceStatus& st) {
  // The status carries a single private key, so a match with either of the file's two is enough.
  return PrivateKeyMatches(cfg.PrivKeyV4, st) || PrivateKeyMatches(cfg.PrivKeyV6, st);
}

NodeView MakeNodeView(const std::string& name, const UapiDeviceStatus& st, const KeyNames* names) {
  NodeView v;
  v.name = name;
  if (!st.private_key.IsZero()) v.public_key = st.private_key.PublicKey();
  v.listen_port = st.listen_port;
  v.fwmark = st.fwmark;
  if (names) {
    v.id = names->self_id;
    v.file = names->file;
  }
  for (const UapiPeerStatus& ps : st.peers) {
    PeerView p = PeerViewOf(ps);
    if (names) {
      for (const KeyNames::Entry& e : names->peers) {
        // The first matching entry wins if the file lists a key twice.
        if (e.key == ps.public_key) {
          p.id = e.id;
          p.name = e.name;
          break;
        }
      }
    }
    v.peers.push_back(std::move(p));
  }
  SortPeers(&v.peers);
  return v;
}

std::string FormatAge(int64_t nanos) {
  if (nanos < 0) return "never";
  int64_t s = nanos / 1000000000;
  if (s == 0) return "now";
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  std::string out;
  int parts = 0;
  for (const Unit& u : kUnits) {
    int64_t n = s / u.seconds;
    // Only leading zero units are skipped. A zero after the first printed unit still counts as a
    // part, so 3659 seconds give "1 hour": the empty minutes use up the second part and the 59
    // seconds are dropped.
    if (n == 0 && parts == 0) continue;
    s %= u.seconds;
    if (n != 0) {
      if (!out.empty()) out += ", ";
      out += std::to_string(n) + " " + u.name + (n == 1 ? "" : "s");
    }
    // Two units say enough ("2 days, 3 hours").
    if (++parts == 2) break;
  }
  return out;
}

std::string FormatBytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return std::to_string(n) + " B";
  double v = static_cast<double>(n) / 1024;
  size_t i = 0;
  // v starts in KiB, so i = 0 is already right for it. 5242880 bytes start as 5120 KiB, and one
  // more division gives "5.00 MiB". The bound on i stops at EiB, the last unit.
  while (v >= 1024 && i + 1 < std::size(kUnits)) {
    v /= 1024;
    ++i;
  }
  return StrFormat("%.2f %s", v, kUnits[i]);
}

std::string RenderNodeText(const NodeView& v, int64_t now_nano) {
  std::string out = "node " + v.name;
  // Comparing an empty optional with a value yields false, so a node without an ID falls through
  // both branches and gets no suffix.
  if (v.id == NodeID_SuperNode) {
    out += " (super node)";
  } else if (v.id) {
    out += " (ID " + std::to_string(*v.id) + ")";
  }
  out += "\n";
  if (!v.public_key.IsZero()) out += "  public key: " + v.public_key.ToBase64() + "\n";
  out +=
      "  listening port: " + (v.listen_port ? std::to_string(v.listen_port) : std::string("none")) +
      "\n";
  if (v.fwmark) out += StrFormat("  fwmark: 0x%x\n", v.fwmark);
  out += "  file: " + (v.file.empty() ? std::string("none found (peers shown by key)") : v.file) +
         "\n";
  for (const PeerView& p : v.peers) {
    out += "\n" + PeerTitle(p) + "\n";
    out += "  public key: " + p.public_key.ToBase64() + "\n";
    if (p.preshared_key) out += "  preshared key: (set)\n";
    out += "  endpoint: " + (p.endpoint.empty() ? std::string("(none yet)") : p.endpoint) + "\n";
    int64_t age = AgeOf(p.last_handshake_nano, now_nano);
    // Ages under one second are worded here because FormatAge returns "now" for them, which would
    // read "now ago".
    out += "  latest handshake: " +
           (age < 0            ? std::string("never")
            : age < 1000000000 ? std::string("just now")
                               : FormatAge(age) + " ago") +
           "\n";
    out += "  transfer: " + FormatBytes(p.rx_bytes) + " received, " + FormatBytes(p.tx_bytes) +
           " sent\n";
    if (p.latency_s) out += StrFormat("  latency: %.3f ms\n", *p.latency_s * 1000);
    out += "  persistent keepalive: " +
           (p.persistent_keepalive ? "every " + std::to_string(p.persistent_keepalive) + " seconds"
                                   : std::string("off")) +
           "\n";
  }
  return out;
}

nlohmann::json NodeViewJson(const NodeView& v, int64_t now_nano) {
  using json = nlohmann::json;
  json j = json::object();
  j["node"] = v.name;
  j["id"] = v.id ? json(*v.id) : json(nullptr);
  j["public_key"] = v.public_key.IsZero() ? json(nullptr) : json(v.public_key.ToBase64());
  j["listen_port"] = v.listen_port;
  j["fwmark"] = v.fwmark;
  j["file"] = v.file.empty() ? json(nullptr) : json(v.file);
  json peers = json::array();
  for (const PeerView& p : v.peers) {
    json pj = json::object();
    pj["id"] = p.id ? json(*p.id) : json(nullptr);
    pj["name"] = p.name.empty() ? json(nullptr) : json(p.name);
    // False for a peer without an ID too, so the field is a plain boolean and never null.
    pj["super_node"] = p.id == NodeID_SuperNode;
    pj["public_key"] = p.public_key.ToBase64();
    pj["preshared_key"] = p.preshared_key;
    pj["endpoint"] = p.endpoint.empty() ? json(nullptr) : json(p.endpoint);
    int64_t age = AgeOf(p.last_handshake_nano, now_nano);
    // The time stamp is cut to whole seconds while the age keeps its fraction: a handshake at
    // 1700000095.5 seen at 1700000100 gives 1700000095 and 4.5.
    pj["last_handshake_unix"] =
        p.last_handshake_nano ? json(p.last_handshake_nano / 1000000000) : json(nullptr);
    pj["last_handshake_age_seconds"] = age < 0 ? json(nullptr) : json(age / 1e9);
    pj["tx_bytes"] = p.tx_bytes;
    pj["rx_bytes"] = p.rx_bytes;
    // Packet counts and latency are left out when absent, unlike the ID or endpoint, which become
    // null. A reader must test for the key.
    if (p.tx_packets) pj["tx_packets"] = *p.tx_packets;
    if (p.rx_packets) pj["rx_packets"] = *p.rx_packets;
    pj["persistent_keepalive_seconds"] = p.persistent_keepalive;
    if (p.latency_s) pj["latency_seconds"] = *p.latency_s;
    peers.push_back(std::move(pj));
  }
  j["peers"] = std::move(peers);
  return j;
}

}  // namespace bm
