// Configuration records of both node roles and their YAML form.
//
// Every field is named exactly like its YAML key (one exception: the field
// `DisableAf` has the key "DisabledAf"), and the fields are declared in the
// order the keys are written.  Keys absent from a file leave the field at its
// zero value; unknown keys are ignored; loading fills in no defaults.
// Intervals are floating-point seconds, latency tolerances and additional
// costs milliseconds.  Keys (private, public, preshared) stay as their
// Base64 text here; they are decoded where they are used (see base64.h).
//
// Loading an edge file happens in two halves because some checks belong
// around interface creation.  Edge start-up calls, in this order:
//
//   std::vector<ConfigProblem> problems;
//   Result<EdgeConfig> cfg = LoadEdgeConfig(path, &problems);  // read, name length, NTP switch
//   LogLevel level = ParseLogLevel(cfg->LogLevel.LogLevel);   // logger.h
//   BM_RETURN_IF_ERROR(CheckInterfaceType(cfg->Interface));   // before creating it
//   BM_RETURN_IF_ERROR(ReportConfigProblems(problems));       // the stricter checks
//   ... create the interface backend ...
//   BM_RETURN_IF_ERROR(CheckDefaultTTL(*cfg));                // after creating it
//   EnabledAf af = EnabledAfOf(*cfg);
//
// A super node calls LoadSuperConfig, which makes all its checks at once
// (the static next-hop table against the peers is checked by the super node
// itself).
//
// The stricter checks beyond those (key lengths, duplicate peers, unknown
// keys, value ranges, ...) are listed in config_check.h; both loaders make
// them after their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config_problem.h"
#include "common/status.h"
#include "common/vertex.h"

namespace bm {

// Maximum length of NodeName in bytes.
constexpr size_t kMaxNodeNameLen = 32;

// A pair of address-family switches (keys "IPv4", "IPv6").
struct EnabledAf {
  bool IPv4 = false;
  bool IPv6 = false;
  bool operator==(const EnabledAf&) const = default;
};

// The virtual interface of an edge.
struct InterfaceConf {
  // "tap", "fd", "stdio", "udpsock", "tcpsock", "unixsock", "unixgramsock",
  // "unixpacketsock", "dummy"; "vpp" is recognised but never works.
  std::string IType;
  std::string Name;
  uint32_t VPPIFaceID = 0;
  uint32_t VPPBridgeID = 0;
  std::string MacAddrPrefix;
  std::string IPv4CIDR;
  std::string IPv6CIDR;
  std::string IPv6LLPrefix;
  uint16_t MTU = 0;
  std::string RecvAddr;
  std::string SendAddr;
  // Framing of the stdio backend: "nochg", "kbdbg" or "noL2".
  std::string L2HeaderMode;
  bool operator==(const InterfaceConf&) const = default;
};

// Logging switches (key "LogLevel" in both files).
struct LoggerInfo {
  // "debug"/"verbose", "silent", anything else means errors only.
  std::string LogLevel;
  bool LogTransit = false;
  bool LogNormal = false;
  bool LogControl = false;
  bool LogInternal = false;
  bool LogNTP = false;
  bool operator==(const LoggerInfo&) const = default;
};

// The super-node client of an edge.
struct SuperInfo {
  bool UseSuperNode = false;
  std::string PSKey;  // empty: all-zero preshared key
  std::string EndpointV4;
  std::string PubKeyV4;
  std::string EndpointV6;
  std::string PubKeyV6;
  std::string EndpointEdgeAPIUrl;
  bool SkipLocalIP = false;
  std::vector<std::string> AdditionalLocalIP;
  double SuperNodeInfoTimeout = 0;
  // PEM file of the certificate authorities that an https://
  // EndpointEdgeAPIUrl is verified against; empty: the system's store.
  // Written only when set.
  std::string EdgeAPICAFile;
  bool operator==(const SuperInfo&) const = default;
};

// Next-hop table computation settings (under P2P in the edge file, at top
// level in the super file).
struct GraphRecalculateSetting {
  bool StaticMode = false;
  DistTable ManualLatency;     // milliseconds
  double JitterTolerance = 0;  // milliseconds
  double JitterToleranceMultiplier = 0;
  double TimeoutCheckInterval = 0;
  double RecalculateCoolDown = 0;
  bool operator==(const GraphRecalculateSetting&) const = default;
};

struct P2PInfo {
  bool UseP2P = false;
  double SendPeerInterval = 0;
  bm::GraphRecalculateSetting GraphRecalculateSetting;
  bool operator==(const P2PInfo&) const = default;
};

struct NTPInfo {
  bool UseNTP = false;
  int64_t MaxServerUse = 0;
  double SyncTimeInterval = 0;
  double NTPTimeout = 0;
  std::vector<std::string> Servers;
  bool operator==(const NTPInfo&) const = default;
};

struct DynamicRouteInfo {
  double SendPingInterval = 0;
  double PeerAliveTimeout = 0;
  double TimeoutCheckInterval = 0;
  double ConnNextTry = 0;
  double DupCheckTimeout = 0;
  double AdditionalCost = 0;  // milliseconds
  uint64_t DampingFilterRadius = 0;
  bool SaveNewPeers = false;
  SuperInfo SuperNode;
  P2PInfo P2P;
  NTPInfo NTPConfig;
  bool operator==(const DynamicRouteInfo&) const = default;
};

// One statically known peer of an edge.
struct PeerInfo {
  Vertex NodeID = 0;
  std::string PubKey{};
  std::string PSKey{};
  std::string EndPoint{};            // "host:port"; empty: learnt from packets
  uint32_t PersistentKeepalive = 0;  // seconds, 0 disables
  bool Static = false;
  bool operator==(const PeerInfo&) const = default;
};

// The edge file.
struct EdgeConfig {
  InterfaceConf Interface;
  Vertex NodeID = 0;
  std::string NodeName;
  std::string PostScript;
  uint8_t DefaultTTL = 0;
  double L2FIBTimeout = 0;
  std::string PrivKey;
  int64_t ListenPort = 0;
  EnabledAf DisableAf;  // key "DisabledAf"
  int64_t AfPrefer = 0;
  LoggerInfo LogLevel;
  DynamicRouteInfo DynamicRoute;
  bm::NextHopTable NextHopTable;
  double ResetEndPointInterval = 0;
  std::vector<PeerInfo> Peers;
  bool operator==(const EdgeConfig&) const = default;
};

// Management API passwords of a super node.
struct Passwords {
  std::string ShowState;
  std::string AddPeer;
  std::string DelPeer;
  std::string UpdatePeer;
  std::string UpdateSuper;
  bool operator==(const Passwords&) const = default;
};

// One edge admitted by a super node.
struct SuperPeerInfo {
  Vertex NodeID = 0;
  std::string Name;
  std::string PubKey;
  std::string PSKey;
  double AdditionalCost = 0;  // milliseconds
  bool SkipLocalIP = false;
  std::string EndPoint;
  std::string ExternalIP;
  bool operator==(const SuperPeerInfo&) const = default;
};

// The super-node file.
struct SuperConfig {
  std::string NodeName;
  std::string PostScript;
  std::string PrivKeyV4;
  std::string PrivKeyV6;
  int64_t ListenPort = 0;
  std::string ListenPort_EdgeAPI;
  std::string ListenPort_ManageAPI;
  std::string API_Prefix;
  double RePushConfigInterval = 0;
  double HttpPostInterval = 0;
  double PeerAliveTimeout = 0;
  double SendPingInterval = 0;
  uint64_t DampingFilterRadius = 0;
  LoggerInfo LogLevel;
  bm::Passwords Passwords;
  bm::GraphRecalculateSetting GraphRecalculateSetting;
  bm::NextHopTable NextHopTable;
  std::string EdgeTemplate;
  bool UsePSKForInterEdge = false;
  double ResetEndPointInterval = 0;
  std::vector<SuperPeerInfo> Peers;
  // Both set: the HTTP APIs are served over TLS with this certificate chain
  // and private key (PEM files).  Written only when set.
  std::string HttpsCertFile;
  std::string HttpsKeyFile;
  bool operator==(const SuperConfig&) const = default;
};

// Reads the whole file and decodes it into `out` (which is reset first).
// A read error, a YAML syntax error or a value of the wrong type for its
// field is returned.
Status ReadYaml(const std::string& path, EdgeConfig* out);
Status ReadYaml(const std::string& path, SuperConfig* out);
// The same for YAML text already in memory.
Status ParseYaml(const std::string& text, EdgeConfig* out);
Status ParseYaml(const std::string& text, SuperConfig* out);

// YAML text of a record, keys in declaration order.  Parsing the text gives
// back an equal record.
std::string EdgeConfigToYaml(const EdgeConfig& cfg);
std::string SuperConfigToYaml(const SuperConfig& cfg);

// Reads an edge file and makes the load-time checks: read/parse errors
// (after printing "Error read config: <path>\t<error>" on standard output),
// NodeName longer than 32 bytes.  Clears LogLevel.LogNTP when the edge uses
// neither P2P nor a super node.  Then makes the stricter checks of
// config_check.h (except those of CheckInterfaceType and CheckDefaultTTL):
// with `problems` given they are appended there for the caller to report;
// without, they are reported here (ReportConfigProblems) and the first
// error fails the load.
Result<EdgeConfig> LoadEdgeConfig(const std::string& path,
                                  std::vector<ConfigProblem>* problems = nullptr);
// "Unknown interface type:<IType>" unless IType is a recognised backend name.
Status CheckInterfaceType(const InterfaceConf& iface);
// "DefaultTTL must > 0" when DefaultTTL is 0.
Status CheckDefaultTTL(const EdgeConfig& cfg);
// The address families the underlay may use: the complement of DisabledAf.
EnabledAf EnabledAfOf(const EdgeConfig& cfg);

// Reads a super file and makes all load-time checks, in this order: read,
// name length, PeerAliveTimeout > 0, HttpPostInterval >= 0,
// HttpPostInterval <= PeerAliveTimeout, SendPingInterval > 0,
// RePushConfigInterval > 0; then the stricter checks of config_check.h
// (GraphRecalculateSetting.TimeoutCheckInterval > 0 among them), reported
// as for LoadEdgeConfig.
Result<SuperConfig> LoadSuperConfig(const std::string& path,
                                    std::vector<ConfigProblem>* problems = nullptr);

// Replaces the file at `path` with the YAML form of the record.  The new
// content goes to a temporary file beside it that is renamed over `path`,
// so a crash never leaves a half-written configuration.  The file holds
// private keys: it keeps the owner and the owner/group permission bits of
// the file it replaces but is never readable by others; a new file is 0600.
Status WriteEdgeConfig(const std::string& path, const EdgeConfig& cfg);
Status WriteSuperConfig(const std::string& path, const SuperConfig& cfg);

}  // namespace bm
