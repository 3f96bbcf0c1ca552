// Control records exchanged between nodes, and their binary form.
//
// Six records travel behind the overlay header of control packets (the
// packet kind says which); API_report_peerinfo is the body an edge posts to
// its super node (encoded as here, then gzip-compressed).  Field names and
// order are part of the wire format: the encoding numbers fields by position
// and the receiver matches them by name.
//
// GetByte(record) returns one complete self-describing encoding (type
// descriptors, then the value) and never fails.  Parse<Record>(bytes) decodes
// the first value in `bytes` (later bytes are ignored); unknown fields are
// skipped, missing ones stay zero, truncated or incompatible input is an
// error.  Both are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gotime.h"
#include "common/status.h"
#include "common/vertex.h"

namespace bm {

// A super-node command.
using ServerCommand = int64_t;
constexpr ServerCommand ServerCommand_Shutdown = 1;
constexpr ServerCommand ServerCommand_ThrowError = 2;
constexpr ServerCommand ServerCommand_Panic = 3;
constexpr ServerCommand ServerCommand_UpdatePeer = 4;
constexpr ServerCommand ServerCommand_UpdateNhTable = 5;
constexpr ServerCommand ServerCommand_UpdateSuperParams = 6;

// "Shutdown", "ThrowError", "Panic", "UpdatePeer", "UpdateNhTable",
// "UpdateSuperParams", anything else "Unknown".
std::string ServerCommandToString(ServerCommand c);

// The key with which an edge signs its HTTP posts.
using JWTSecret = std::array<uint8_t, 32>;

// Endpoint text ("host:port") -> priority.  Absent (nullopt) and empty are
// different things on the wire and in JSON.
using EndpointMap = std::optional<std::map<std::string, double>>;

// Edge -> super node, periodically.
struct RegisterMsg {
  Vertex Node_id = 0;
  std::string Version;
  std::string PeerStateHash;
  std::string NhStateHash;
  std::string SuperParamStateHash;
  std::array<uint8_t, 32> JWTSecret{};  // a JWTSecret
  uint64_t HttpPostCount = 0;

  bool operator==(const RegisterMsg&) const = default;
  std::string ToString() const;
};

// Super node -> edge.  Params is the new state hash for the Update*
// commands and a reason for Shutdown, ThrowError and Panic.
struct ServerUpdateMsg {
  Vertex Node_id = 0;
  ServerCommand Action = 0;
  int64_t Code = 0;
  std::string Params;

  bool operator==(const ServerUpdateMsg&) const = default;
  std::string ToString() const;
};

// Latency probe, edge -> edge.
struct PingMsg {
  uint32_t RequestID = 0;
  Vertex Src_nodeID = 0;
  Instant Time;  // the prober's corrected clock
  int64_t RequestReply = 0;

  bool operator==(const PingMsg& o) const {
    return RequestID == o.RequestID && Src_nodeID == o.Src_nodeID && Time.Equal(o.Time) &&
           RequestReply == o.RequestReply;
  }
  std::string ToString() const;
};

// Latency report for the directed link Src_nodeID -> Dst_nodeID.
struct PongMsg {
  uint32_t RequestID = 0;
  Vertex Src_nodeID = 0;
  Vertex Dst_nodeID = 0;
  double Timediff = 0;        // seconds
  double TimeToAlive = 0;     // seconds
  double AdditionalCost = 0;  // milliseconds

  bool operator==(const PongMsg&) const = default;
  std::string ToString() const;
};

// Request for a neighbour's peer list.
struct QueryPeerMsg {
  uint32_t Request_ID = 0;  // the requester's node ID

  bool operator==(const QueryPeerMsg&) const = default;
  std::string ToString() const;
};

// Announcement of one known peer.
struct BoardcastPeerMsg {
  uint32_t Request_ID = 0;  // the querying node, or NodeID_Broadcast when unsolicited
  Vertex NodeID = 0;
  std::array<uint8_t, 32> PubKey{};
  std::string ConnURL;  // "host:port"

  bool operator==(const BoardcastPeerMsg&) const = default;
  std::string ToString() const;
};

// Body of an edge's report post.
struct API_report_peerinfo {
  std::vector<PongMsg> Pongs;
  EndpointMap LocalV4s;
  EndpointMap LocalV6s;

  bool operator==(const API_report_peerinfo&) const = default;
};

std::string GetByte(const RegisterMsg& m);
std::string GetByte(const ServerUpdateMsg& m);
std::string GetByte(const PingMsg& m);
std::string GetByte(const PongMsg& m);
std::string GetByte(const QueryPeerMsg& m);
std::string GetByte(const BoardcastPeerMsg& m);
std::string GetByte(const API_report_peerinfo& m);

Result<RegisterMsg> ParseRegisterMsg(std::string_view bin);
Result<ServerUpdateMsg> ParseServerUpdateMsg(std::string_view bin);
Result<PingMsg> ParsePingMsg(std::string_view bin);
Result<PongMsg> ParsePongMsg(std::string_view bin);
Result<QueryPeerMsg> ParseQueryPeerMsg(std::string_view bin);
Result<BoardcastPeerMsg> ParseBoardcastPeerMsg(std::string_view bin);
Result<API_report_peerinfo> ParseAPI_report_peerinfo(std::string_view bin);

}  // namespace bm
