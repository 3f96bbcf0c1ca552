// Every start-up check of an edge or super file, without starting
// anything: what `brindlemarctl check FILE` runs, and what the loaders
// (config.h) make before a node starts.
//
// Problems come in this order: first the checks the loaders have always
// made, with their usual texts (read and YAML errors; "Node name can't
// longer than 32 :"; for an edge "Unknown interface type:" and "DefaultTTL
// must > 0"; for a super node the PeerAliveTimeout, HttpPostInterval,
// SendPingInterval and RePushConfigInterval rules), then these:
//
// Errors
//   - NodeName not a plain file name ("/", ".", "..", control characters):
//     it names the control socket.
//   - NodeID, a peer's NodeID: reserved identifier (0xFFFC to 0xFFFF).
//   - keys (PrivKey, PrivKeyV4/V6, PubKey, PubKeyV4/V6, PSKey): not Base64,
//     or not 32 bytes once decoded; a private key or a public key that is
//     used must not be empty.
//   - the edge's PrivKey (or a super node's PrivKeyV4/V6) is one of the
//     example's keys, which everyone knows.
//   - Peers: a NodeID or a PubKey listed twice; a peer with the node's own
//     NodeID.
//   - ports out of range: ListenPort (0 to 65535), the port of an endpoint
//     or an HTTP listener (1 to 65535).
//   - AfPrefer not 0, 4 or 6.
//   - DupCheckTimeout, L2FIBTimeout: not finite, not positive (L2FIBTimeout
//     not above 0.01, which would turn expiry off) or above one day.
//   - super file: GraphRecalculateSetting.TimeoutCheckInterval not above 0.
//   - any floating-point value NaN or infinite; an interval, timeout or
//     cool-down negative.
// Warnings
//   - keys that name no field (misspelt: "Mtu", "ListenPrt"), and keys given
//     twice in one mapping.
//   - a peer's or super node's public or preshared key from the example.
//   - the file is readable by everyone although it holds a private key.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"
#include "common/config_keys.h"
#include "common/config_problem.h"

namespace bm {

enum class ConfigKind {
  kAuto,  // decide from the keys: the file is taken for the kind whose
          // records name more of its top-level keys (an edge on a tie)
  kEdge,
  kSuper,
};

// Reads and checks the file.  An empty result means it would start.
std::vector<ConfigProblem> CheckConfigFile(const std::string& path,
                                           ConfigKind kind = ConfigKind::kAuto);

// The stricter checks alone (the second group above), on a record already
// read from `path` with `index`; `mode` is the file's st_mode (0: unknown).
std::vector<ConfigProblem> CheckEdgeRecord(const std::string& path, const EdgeConfig& cfg,
                                           const KeyIndex& index, unsigned mode);
std::vector<ConfigProblem> CheckSuperRecord(const std::string& path, const SuperConfig& cfg,
                                            const KeyIndex& index, unsigned mode);

// Upper bound of DupCheckTimeout and L2FIBTimeout, in seconds.
inline constexpr double kMaxCacheTimeout = 86400;

}  // namespace bm
