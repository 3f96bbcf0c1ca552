// The dispatcher of received control records and its log-text twin.

#include <string_view>

#include "control/edge_control.h"
#include "wire/header.h"

namespace bm {

namespace {

// The view shares the bytes of the span without copying them, so the received buffer must outlive
// it.
std::string_view View(std::span<const uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

// Parses the record a second time, purely for text: a malformed body gives a fixed string instead
// of an error. It also knows Register records, which process_received rejects.
std::string sprint_received(uint8_t msg_type, std::span<const uint8_t> body) {
  std::string_view b = View(body);
  switch (msg_type) {
    case Register: {
      auto m = ParseRegisterMsg(b);
      return m.ok() ? m->ToString() : "RegisterMsg: Parse failed";
    }
    case ServerUpdate: {
      auto m = ParseServerUpdateMsg(b);
      return m.ok() ? m->ToString() : "ServerUpdate: Parse failed";
    }
    case PingPacket: {
      auto m = ParsePingMsg(b);
      return m.ok() ? m->ToString() : "PingPacketMsg: Parse failed";
    }
    case PongPacket: {
      auto m = ParsePongMsg(b);
      return m.ok() ? m->ToString() : "PongPacketMsg: Parse failed";
    }
    case QueryPeer: {
      auto m = ParseQueryPeerMsg(b);
      return m.ok() ? m->ToString() : "QueryPeerMsg: Parse failed";
    }
    case BroadcastPeer: {
      auto m = ParseBoardcastPeerMsg(b);
      return m.ok() ? m->ToString() : "BoardcastPeerMsg: Parse failed";
    }
    default:
      return "UnknownMsg: Not a valid msg_type";
  }
}

// The leading :: is needed: an unqualified call would find this member first and recurse without
// end.
std::string EdgeControl::sprint_received(uint8_t msg_type, std::span<const uint8_t> body) {
  return ::bm::sprint_received(msg_type, body);
}

// Each record is parsed in full before its handler runs, so a malformed one returns the parser's
// status and changes nothing. The peer must not be null, as the query case reads its ID.
Status EdgeControl::process_received(uint8_t msg_type, Peer* peer, std::span<const uint8_t> body) {
  std::string_view b = View(body);
  switch (msg_type) {
    case ServerUpdate: {
      auto m = ParseServerUpdateMsg(b);
      if (!m.ok()) return m.status();
      ServerUpdateHandler h;
      {
        // The handler is copied under the lock and called after its release, so a slow handler
        // does not block SetServerUpdateHandler. A handler that has just been replaced may
        // therefore still finish a call.
        MutexLock l(&server_update_mu_);
        h = server_update_;
      }
      // Until a handler is set, a ServerUpdate record is refused just like an unknown type.
      if (!h) return Status::Invalid("not a valid msg_type");
      return h(peer, *m);
    }
    case PingPacket: {
      auto m = ParsePingMsg(b);
      if (!m.ok()) return m.status();
      return process_ping(peer, *m);
    }
    case PongPacket: {
      auto m = ParsePongMsg(b);
      if (!m.ok()) return m.status();
      return process_pong(peer, *m);
    }
    case QueryPeer: {
      auto m = ParseQueryPeerMsg(b);
      if (!m.ok()) return m.status();
      // A query is meant for the asker's neighbours; the answers flood to
      // every node anyway.  Answering relayed copies too would make every
      // node answer every query, n^2 floods of announcements per round.
      if (m->Request_ID == peer->ID()) process_RequestPeerMsg(m->Request_ID);
      // A relayed query, say Request_ID 5 arriving from peer 7, also ends here: it is left
      // unanswered but is no error.
      return Status::OK();
    }
    case BroadcastPeer: {
      auto m = ParseBoardcastPeerMsg(b);
      if (!m.ok()) return m.status();
      return process_BoardcastPeerMsg(peer, *m);
    }
    default:
      return Status::Invalid("not a valid msg_type");
  }
}

}  // namespace bm
