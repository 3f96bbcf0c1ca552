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
// goes on with the datagrams that follow while they work.  The thread that
// seals the flight's last packet sends it, a helper as often as not: the
// receiving thread then neither seals nor pays for the send, which carries
// the datagrams through the next hop's stack when it is local.
//
// A flight launched while the peer's previous one is still being sealed or
// sent is chained behind it instead of waiting for it: whichever comes
// later, the send of the one before or the sealing of its own last packet,
// sends it.  So the wire sees the peer's flights in the order they were
// numbered, and the receiving thread does not wait for a helper's send.
// A flight too small to offer to the helpers is sealed at its launch, by
// the launching thread: so every flight of a chain is sealed already or
// offered to the helpers, and a lander holding the send lock never waits
// for a flight that only its owner, perhaps blocked on that lock, would
// seal.
//
// Whichever thread next numbers packets for that peer otherwise first
// waits until the last flight is sealed and sent ("lands" it; at the
// latest its owner does, Peer::LandFlight): nothing numbered after a
// flight reaches the wire before it, as if its numbering pass had sent it
// at once.
//
// The packets live in the owner's receive buffers: the owner lands every
// flight it launched before it receives into those buffers again.  A
// flight belongs to its owner; while launched, the peer's send lock guards
// it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/constants.h"
#include "engine/fork_join.h"

namespace bm {

class Keypair;
class Peer;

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
  // follow it) and the peer it goes to.
  std::shared_ptr<Keypair> keypair;
  uint64_t first = 0;
  Peer* to = nullptr;
  // The packets not sealed yet, plus one while the flight before it in the
  // chain is not sent: whoever takes it to zero sends the flight.
  std::atomic<size_t> pending{0};
  // The flight chained behind this one, or Sent() once this one is sent
  // (then nothing is chained behind it any more).
  std::atomic<RelayFlight*> next{nullptr};
  // Set once the flight is on the wire: its sender touches it no more.
  std::atomic<bool> sent{false};
  // Not launched, or landed (sealed, sent and finished with) since; while
  // launched, guarded by the peer's send lock.
  bool landed = true;
  static RelayFlight* Sent() { return reinterpret_cast<RelayFlight*>(uintptr_t{1}); }
  // The burst job that seals packet i (and sends the flight after the last).
  struct Seal {
    RelayFlight* f;
    void operator()(size_t i) const;
  } seal{this};
  // Counts one of `pending` off; the thread that takes it to zero sends
  // the flight and any chained behind it that are ready.
  void Release();
  ForkJoinPool::Batch batch;
};

}  // namespace bm
