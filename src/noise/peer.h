// The secure-channel part of a peer.
//
// The forwarding engine's Peer derives from NoisePeer and is owned through
// std::shared_ptr: the index table keeps shared references to the peers
// whose handshakes and keypairs it names, so a packet in flight never sees
// a destroyed peer.  Before a peer is dropped for good the engine must
// remove its indices (Keypairs::DeleteAll and the handshake's localIndex),
// or the table keeps it alive.
#pragma once

#include <string>

#include "noise/cookie.h"
#include "noise/handshake.h"
#include "noise/keypair.h"

namespace bm {

class NoisePeer {
 public:
  // `clock` (which must outlive the peer) times its cookies.
  explicit NoisePeer(const Clock& clock = Clock::Real()) : cookieGenerator(clock) {}
  virtual ~NoisePeer() = default;
  NoisePeer(const NoisePeer&) = delete;
  NoisePeer& operator=(const NoisePeer&) = delete;

  // Text form used as the "%v" of a peer in log lines.
  virtual std::string String() const { return "peer"; }

  Handshake handshake;
  Keypairs keypairs;
  CookieGenerator cookieGenerator;
};

}  // namespace bm
