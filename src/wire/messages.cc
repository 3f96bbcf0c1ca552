/*
 * Turns control records into bytes, bytes back into records, and records into log text. GetByte
 * hands a record to the stream encoder, while the Parse functions share one template that decodes
 * into a fresh value and passes a failure on through the Result. The ToString methods build their
 * text separately from the wire encoding, so changing one does not change the other. The functions
 * keep no state of their own and need no call order.
 */
#include "wire/messages.h"

#include "wire/message_codecs.h"

namespace bm {
namespace {

// A failed decode returns its status and drops `v`, so a caller cannot receive a half-filled
// record.
template <typename T>
Result<T> Parse(std::string_view bin) {
  T v;
  Status st = wire::DecodeStream(bin, &v);
  if (!st.ok()) return st;
  return v;
}

// A hash as it appears in registration log lines.
std::string ShortHash(const std::string& h) {
  // Fewer than 8 characters are shown whole in quotes, which makes an empty hash visible as "".
  // From 8 up, substr clamps at the end: 8 characters come out whole plus "...", 44 are cut to 10.
  if (h.size() < 8) return "\"" + h + "\"";
  return h.substr(0, 10) + "...";
}

}  // namespace

std::string ServerCommandToString(ServerCommand c) {
  switch (c) {
    case ServerCommand_Shutdown:
      return "Shutdown";
    case ServerCommand_ThrowError:
      return "ThrowError";
    case ServerCommand_Panic:
      return "Panic";
    case ServerCommand_UpdatePeer:
      return "UpdatePeer";
    case ServerCommand_UpdateNhTable:
      return "UpdateNhTable";
    case ServerCommand_UpdateSuperParams:
      return "UpdateSuperParams";
    // The command is a plain integer, so values outside 1 to 6, such as 0 or -3, need this branch.
    default:
      return "Unknown";
  }
}

std::string RegisterMsg::ToString() const {
  // JWTSecret and HttpPostCount are not printed, which keeps the signing key out of this text.
  return "RegisterMsg Node_id:" + VertexToString(Node_id) + " Version:" + Version +
         " PeerHash:" + ShortHash(PeerStateHash) + " NhHash:" + ShortHash(NhStateHash) +
         " SuperParamHash:" + ShortHash(SuperParamStateHash);
}

std::string ServerUpdateMsg::ToString() const {
  return "ServerUpdateMsg Node_id:" + VertexToString(Node_id) +
         " Action:" + ServerCommandToString(Action) + " Code:" + std::to_string(Code) +
         " Params: " + Params;
}

std::string PingMsg::ToString() const {
  return "PingMsg SID:" + VertexToString(Src_nodeID) + " Time:" + FormatInstant(Time) +
         " RequestID:" + std::to_string(RequestID);
}

std::string PongMsg::ToString() const {
  // AdditionalCost is not part of the text, so two unequal reports can print alike.
  return "PongMsg SID:" + VertexToString(Src_nodeID) + " DID:" + VertexToString(Dst_nodeID) +
         " Timediff:" + FormatSeconds(Timediff) + " TTL:" + FormatSeconds(TimeToAlive) +
         " RequestID:" + std::to_string(RequestID);
}

std::string QueryPeerMsg::ToString() const {
  return "QueryPeerMsg Request_ID:" + std::to_string(Request_ID);
}

std::string BoardcastPeerMsg::ToString() const {
  return "BoardcastPeerMsg Request_ID:" + std::to_string(Request_ID) +
         " NodeID:" + VertexToString(NodeID) + " ConnURL:" + ConnURL;
}

std::string GetByte(const RegisterMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const ServerUpdateMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const PingMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const PongMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const QueryPeerMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const BoardcastPeerMsg& m) { return wire::EncodeStream(m); }
std::string GetByte(const API_report_peerinfo& m) { return wire::EncodeStream(m); }

Result<RegisterMsg> ParseRegisterMsg(std::string_view bin) { return Parse<RegisterMsg>(bin); }
Result<ServerUpdateMsg> ParseServerUpdateMsg(std::string_view bin) {
  return Parse<ServerUpdateMsg>(bin);
}
Result<PingMsg> ParsePingMsg(std::string_view bin) { return Parse<PingMsg>(bin); }
Result<PongMsg> ParsePongMsg(std::string_view bin) { return Parse<PongMsg>(bin); }
Result<QueryPeerMsg> ParseQueryPeerMsg(std::string_view bin) { return Parse<QueryPeerMsg>(bin); }
Result<BoardcastPeerMsg> ParseBoardcastPeerMsg(std::string_view bin) {
  return Parse<BoardcastPeerMsg>(bin);
}
Result<API_report_peerinfo> ParseAPI_report_peerinfo(std::string_view bin) {
  return Parse<API_report_peerinfo>(bin);
}

}  // namespace bm
