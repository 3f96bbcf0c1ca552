// RelayFlight: packets a receiving thread relays to one peer, sealed where
// they were received.
//
// A relayed packet is opened in place in the receive buffer, and its
// plaintext already sits where a sealed message carries it: the relay
// seals it there again under the next hop's session (a new 14-byte header,
// the same plaintext, the tag where the old one was) instead of copying it
// into an element of its own.
//
// The receiving thread collects the packets of one next hop in a flight
// and launches it (Peer::LaunchFlight): the peer numbers them under its
// send lock and offers their sealing to the burst helpers, and the thread
// goes on with the datagrams that follow while they work.  The flight is
// sent ("landed") by whichever thread next numbers packets for that peer
// (before it numbers any), or at the latest by its owner (Peer::LandFlight):
// nothing numbered after a flight reaches the wire before it, as if its
// numbering pass had sent it at once.
//
// The packets live in the owner's receive buffers: the owner lands every
// flight it launched before it reuses them (before it waits for the next
// datagrams).  A flight belongs to its owner; while launched, the peer's
// send lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/constants.h"
#include "engine/fork_join.h"

namespace bm {

class Keypair;

struct RelayFlight {
  struct Packet {
    // The datagram: the transport header at msg[0..13], the plaintext
    // from msg[14], room for the tag after it.
    uint8_t* msg = nullptr;
    // The plaintext's length; once sealed, the datagram's.
    size_t len = 0;
    uint8_t usage = 0;
    uint8_t ttl = 0;
  };

  RelayFlight() = default;
  RelayFlight(const RelayFlight&) = delete;
  RelayFlight& operator=(const RelayFlight&) = delete;

  bool full() const { return count == InlineSendMax; }

  Packet packets[InlineSendMax];
  size_t count = 0;

  // Set while launched: the session and counter of packets[0] (the others
  // follow it).
  std::shared_ptr<Keypair> keypair;
  uint64_t first = 0;
  // The burst job that seals packet i.
  struct Seal {
    RelayFlight* f;
    void operator()(size_t i) const;
  } seal{this};
  ForkJoinPool::Batch batch;
};

}  // namespace bm
