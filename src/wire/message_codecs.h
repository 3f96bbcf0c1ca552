// How each control record maps onto the record codec: its type name and its
// fields in wire order.  Included by the records' implementation and by code
// that embeds control records in other encoded records (tests, tools).
#pragma once

#include <tuple>

#include "wire/codec.h"
#include "wire/messages.h"

namespace bm {
namespace wire {

// The language requires a specialization like this to be declared before anything instantiates
// Codec for the same type, so code that encodes these records must include this header first.
template <>
struct Codec<RegisterMsg> : RecordCodec<RegisterMsg> {
  // Sent inside the type descriptor, so changing it changes the encoded bytes.
  static constexpr const char* kName = "RegisterMsg";
  static constexpr auto Fields() {
    // Receivers match fields by these strings, not by position. A renamed field is skipped as
    // unknown by a peer with the old name, whose own field then stays zero.
    return std::make_tuple(Field("Node_id", &RegisterMsg::Node_id),
                           Field("Version", &RegisterMsg::Version),
                           Field("PeerStateHash", &RegisterMsg::PeerStateHash),
                           Field("NhStateHash", &RegisterMsg::NhStateHash),
                           Field("SuperParamStateHash", &RegisterMsg::SuperParamStateHash),
                           Field("JWTSecret", &RegisterMsg::JWTSecret),
                           Field("HttpPostCount", &RegisterMsg::HttpPostCount));
  }
};

template <>
struct Codec<ServerUpdateMsg> : RecordCodec<ServerUpdateMsg> {
  static constexpr const char* kName = "ServerUpdateMsg";
  static constexpr auto Fields() {
    // Node_id is the only field name shared with RegisterMsg.
    return std::make_tuple(
        Field("Node_id", &ServerUpdateMsg::Node_id), Field("Action", &ServerUpdateMsg::Action),
        Field("Code", &ServerUpdateMsg::Code), Field("Params", &ServerUpdateMsg::Params));
  }
};

template <>
struct Codec<PingMsg> : RecordCodec<PingMsg> {
  static constexpr const char* kName = "PingMsg";
  static constexpr auto Fields() {
    // RequestID and Src_nodeID are also PongMsg names, so a PongMsg parser accepts an encoded ping
    // and fills those fields. Successful decoding therefore doesn't prove which record was sent.
    return std::make_tuple(Field("RequestID", &PingMsg::RequestID),
                           Field("Src_nodeID", &PingMsg::Src_nodeID), Field("Time", &PingMsg::Time),
                           Field("RequestReply", &PingMsg::RequestReply));
  }
};

template <>
struct Codec<PongMsg> : RecordCodec<PongMsg> {
  static constexpr const char* kName = "PongMsg";
  static constexpr auto Fields() {
    // The order sets the field numbers, which values carry as steps from the last field sent, with
    // zero fields left out. With RequestID 0 and Src_nodeID 2, the body starts 02 02: a step of
    // two, then the value.
    return std::make_tuple(
        Field("RequestID", &PongMsg::RequestID), Field("Src_nodeID", &PongMsg::Src_nodeID),
        Field("Dst_nodeID", &PongMsg::Dst_nodeID), Field("Timediff", &PongMsg::Timediff),
        Field("TimeToAlive", &PongMsg::TimeToAlive),
        Field("AdditionalCost", &PongMsg::AdditionalCost));
  }
};

template <>
struct Codec<QueryPeerMsg> : RecordCodec<QueryPeerMsg> {
  static constexpr const char* kName = "QueryPeerMsg";
  static constexpr auto Fields() {
    // Spelled with an underscore, unlike RequestID in PingMsg and PongMsg. As names are matched on
    // the wire, the two spellings aren't interchangeable.
    return std::make_tuple(Field("Request_ID", &QueryPeerMsg::Request_ID));
  }
};

template <>
struct Codec<BoardcastPeerMsg> : RecordCodec<BoardcastPeerMsg> {
  static constexpr const char* kName = "BoardcastPeerMsg";
  static constexpr auto Fields() {
    return std::make_tuple(Field("Request_ID", &BoardcastPeerMsg::Request_ID),
                           Field("NodeID", &BoardcastPeerMsg::NodeID),
                           Field("PubKey", &BoardcastPeerMsg::PubKey),
                           Field("ConnURL", &BoardcastPeerMsg::ConnURL));
  }
};

template <>
struct Codec<API_report_peerinfo> : RecordCodec<API_report_peerinfo> {
  static constexpr const char* kName = "API_report_peerinfo";
  static constexpr auto Fields() {
    // Pongs brings in descriptors for the list and for PongMsg, whereas LocalV4s and LocalV6s
    // share one map descriptor. Even an empty report thus encodes as five messages: four
    // descriptors, then the value.
    return std::make_tuple(Field("Pongs", &API_report_peerinfo::Pongs),
                           Field("LocalV4s", &API_report_peerinfo::LocalV4s),
                           Field("LocalV6s", &API_report_peerinfo::LocalV6s));
  }
};

}  // namespace wire
}  // namespace bm
