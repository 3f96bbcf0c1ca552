// JSON records an edge downloads from its super node's HTTP API: the peer
// list, the per-edge parameters and the next-hop table.
//
// Keys are exactly the field names; numbers are JSON numbers; an absent map
// is `null` (EndpointMap's nullopt) and reads back as absent.  Readers take
// any JSON number for a float field, refuse non-integral or out-of-range
// values for integer fields, ignore unknown keys, and leave missing keys at
// zero.  Parse errors are Status values naming what was wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/vertex.h"
#include "wire/messages.h"

namespace bm {

// Where a peer can be reached: endpoint text ("host:port") -> priority.
struct API_connurl {
  EndpointMap ExternalV4;
  EndpointMap ExternalV6;
  EndpointMap LocalV4;
  EndpointMap LocalV6;

  // All candidate endpoints: with UseLocal first LocalV4 then LocalV6, then
  // ExternalV4 then ExternalV6, a later entry for the same endpoint
  // replacing an earlier one.
  std::map<std::string, double> GetList(bool UseLocal) const;
  // True when all four maps are absent or empty.
  bool IsEmpty() const;

  bool operator==(const API_connurl&) const = default;
};

struct API_Peerinfo {
  Vertex NodeID = 0;
  std::string PSKey;                   // standard Base64, or empty
  std::optional<API_connurl> Connurl;  // null when absent

  bool operator==(const API_Peerinfo&) const = default;
};

// Public key (standard Base64, 44 characters) -> peer.
using API_Peers = std::map<std::string, API_Peerinfo>;

struct API_SuperParams {
  double SendPingInterval = 0;  // seconds
  double HttpPostInterval = 0;  // seconds
  double PeerAliveTimeout = 0;  // seconds
  uint64_t DampingFilterRadius = 0;
  double AdditionalCost = 0;  // milliseconds

  bool operator==(const API_SuperParams&) const = default;
};

// Object keys come out in ascending byte order, so that equal data always
// yields equal text (the super node hashes this text).
std::string ToJson(const API_Peers& peers);
std::string ToJson(const API_SuperParams& params);
// {"1":{"2":2},"2":{"1":1}}; an empty table is {}.
std::string NextHopTableToJson(const NextHopTable& table);

Result<API_Peers> ParseAPI_Peers(std::string_view json);
Result<API_SuperParams> ParseAPI_SuperParams(std::string_view json);
// Accepts null (an empty table) and null inner maps.
Result<NextHopTable> ParseNextHopTable(std::string_view json);

}  // namespace bm
