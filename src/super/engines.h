// What the super node's core needs from its two forwarding engines (one per
// address family).  The start-up code implements it over two Devices; tests
// and benchmarks use an in-memory stand-in.
//
// All methods may be called concurrently and from under the super node's
// shared-state lock: the engines lock themselves and never call back into
// the core while holding their own locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/status.h"
#include "common/vertex.h"
#include "noise/keys.h"

namespace bm {

enum SuperFamily : int { kSuperV4 = 0, kSuperV6 = 1 };

class SuperEngines {
 public:
  virtual ~SuperEngines() = default;
  // Whether the engine of `fam` has a private key (otherwise it gets no
  // peers at all).
  virtual bool HasKey(int fam) = 0;
  // Creates the edge's peer in the engine of `fam`: not a super peer, no
  // keepalive, not static; installs `psk` unless it is all zero; sets the
  // endpoint from `endpoint` (restricted to that family) when it is not
  // empty.  A peer that exists with the same key and ID is kept and gets
  // the new key and endpoint (an edge re-added while its removal was
  // pending).  Only a failure to create the peer is an error.
  virtual Status AddPeer(int fam, const NoisePublicKey& pk, Vertex id, const NoisePresharedKey& psk,
                         const std::string& endpoint) = 0;
  virtual void RemovePeer(int fam, const NoisePublicKey& pk) = 0;
  virtual void RemovePeerByID(int fam, Vertex id) = 0;
  // The peer's current endpoint "host:port", or "" without one.
  virtual std::string Connurl(int fam, Vertex id) = 0;
  // Sends one control packet (overlay header and record) with TTL 0 to the
  // peer with key `pk`; silently nothing when it has no such peer or the
  // peer has no endpoint.
  virtual void SendControl(int fam, const NoisePublicKey& pk, uint8_t usage,
                           std::span<const uint8_t> packet) = 0;
};

}  // namespace bm
