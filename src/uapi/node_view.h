// A running node's state as an operator reads it: peers named by their node
// IDs instead of hex keys, keys in the Base64 form of the files, ages
// instead of time stamps.  Built from a control-socket answer (or the
// engine's own snapshot) and, when available, the node's edge or super
// file, which maps public keys to node IDs.
//
// `brindlemarctl show` prints it as text or JSON; the debug listener's
// /status serves the same JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/vertex.h"
#include "noise/keys.h"
#include "uapi/uapi_device.h"

namespace bm {

struct PeerView {
  NoisePublicKey public_key;
  std::optional<Vertex> id;         // from the node's file; NodeID_SuperNode for a super node
  std::string name;                 // from a super node's file
  std::string endpoint;             // "host:port", empty: none yet
  int64_t last_handshake_nano = 0;  // Unix time; 0: never
  uint64_t tx_bytes = 0, rx_bytes = 0;
  std::optional<uint64_t> tx_packets, rx_packets;  // engine snapshot only
  uint32_t persistent_keepalive = 0;               // seconds; 0: off
  bool preshared_key = false;                      // a non-zero key is installed
  std::optional<double> latency_s;                 // one-way, where measured (engine snapshot only)
};

struct NodeView {
  std::string name;           // the control socket's name (NodeName; "_v4"/"_v6" on a super node)
  std::optional<Vertex> id;   // from the node's file
  NoisePublicKey public_key;  // all zero when the node has no private key
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::string file;             // the file that named the peers; empty: none
  std::vector<PeerView> peers;  // by ID (super node last), then unnamed ones by key
};

// What a node's file says about the keys the node reports.
struct KeyNames {
  struct Entry {
    NoisePublicKey key;
    Vertex id = 0;
    std::string name;
  };
  std::string file;
  Vertex self_id = 0;
  std::vector<Entry> peers;
};
// An edge file: its peers, and its super node's keys as NodeID_SuperNode.
KeyNames KeyNamesOf(const EdgeConfig& cfg, const std::string& path);
// A super node's file: its edges with their names.
KeyNames KeyNamesOf(const SuperConfig& cfg, const std::string& path);

// Whether the file belongs to the node that answered `st`: its private key
// (one of a super node's two) gives the node's public key.
bool FileBelongsTo(const EdgeConfig& cfg, const UapiDeviceStatus& st);
bool FileBelongsTo(const SuperConfig& cfg, const UapiDeviceStatus& st);

// The counters and settings of one peer, without ID or latency.
PeerView PeerViewOf(const UapiPeerStatus& ps);
// Orders peers as views list them.
void SortPeers(std::vector<PeerView>* peers);

// Builds the view; `names` (may be null) names the node and its peers.
NodeView MakeNodeView(const std::string& name, const UapiDeviceStatus& st, const KeyNames* names);

// "never", "now", "5 seconds", "1 minute, 5 seconds", "2 days, 3 hours".
std::string FormatAge(int64_t nanos);
// "512 B", "1.50 KiB", "3.20 MiB", ...
std::string FormatBytes(uint64_t n);

// The text form `brindlemarctl show` prints; `now_nano` is the Unix time.
std::string RenderNodeText(const NodeView& v, int64_t now_nano);
// The JSON form: keys in Base64, ages in seconds (null: never), IDs as
// numbers (null: not in the node's file), names where the file has them.
nlohmann::json NodeViewJson(const NodeView& v, int64_t now_nano);

}  // namespace bm
