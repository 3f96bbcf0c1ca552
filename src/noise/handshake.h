// A peer's handshake record: the state of one Noise IKpsk2 exchange
// ("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") plus the per-peer values that
// outlive exchanges (pre-shared key, static-static secret, replay and flood
// marks).
//
// States: zeroed -> initiation created -> (response consumed) on the
// initiating side; zeroed -> initiation consumed -> response created on the
// responding side.  A new initiation from either side overwrites an
// unfinished exchange; BeginSymmetricSession returns the record to zeroed.
//
// Every field is guarded by `mutex`.  Lock order: the node's static
// identity lock, then this mutex, then the peer's keypair slots, then the
// index table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "noise/crypto.h"
#include "noise/keypair.h"
#include "noise/keys.h"
#include "noise/tai64n.h"

namespace bm {

enum class HandshakeState : int {
  Zeroed = 0,
  InitiationCreated = 1,
  InitiationConsumed = 2,
  ResponseCreated = 3,
  ResponseConsumed = 4,
};

// "handshakeZeroed", ..., or "Handshake(UNKNOWN:%d)".
std::string HandshakeStateString(HandshakeState s);

class Handshake {
 public:
  // Taken before the same peer's keypair lock (and so before the index
  // table's).
  RWMutex mutex ACQUIRED_BEFORE(Keypairs::mutex);

  HandshakeState state GUARDED_BY(mutex) = HandshakeState::Zeroed;
  uint8_t hash[32] GUARDED_BY(mutex) = {};
  uint8_t chainKey[32] GUARDED_BY(mutex) = {};
  NoisePresharedKey presharedKey GUARDED_BY(mutex);
  NoisePrivateKey localEphemeral GUARDED_BY(mutex);
  // localEphemeral loaded into the crypto library once for its public key
  // and shared secrets; dropped together with localEphemeral.
  std::shared_ptr<const X25519Key> localEphemeralKey GUARDED_BY(mutex);
  // Our index registered in the index table for this exchange; 0 = none.
  uint32_t localIndex GUARDED_BY(mutex) = 0;
  uint32_t remoteIndex GUARDED_BY(mutex) = 0;
  NoisePublicKey remoteStatic GUARDED_BY(mutex);
  NoisePublicKey remoteEphemeral GUARDED_BY(mutex);
  // X25519(own static private key, remoteStatic); all zeros means this peer
  // can neither initiate nor accept.  Recomputed by the engine whenever the
  // own key changes (SetRemoteStatic / RecomputeStaticStatic).
  uint8_t precomputedStaticStatic[32] GUARDED_BY(mutex) = {};
  // Greatest initiation timestamp accepted from this peer.
  Timestamp lastTimestamp GUARDED_BY(mutex);
  // When an initiation from this peer was last accepted (none yet: false).
  bool hasLastInitiationConsumption GUARDED_BY(mutex) = false;
  MonoTime lastInitiationConsumption GUARDED_BY(mutex);
  // When our pending initiation was made (meaningful while the state is
  // InitiationCreated).
  MonoTime initiationCreated GUARDED_BY(mutex);
  // When an initiation from this peer that crossed our own was last set
  // aside (none yet: false).
  bool hasCrossingSetAside GUARDED_BY(mutex) = false;
  MonoTime crossingSetAside GUARDED_BY(mutex);
  // When we last sent an initiation or response (the engine paces
  // initiations with it; a starting peer sets it 6 s in the past).
  MonoTime lastSentHandshake GUARDED_BY(mutex);

  Handshake() = default;
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Zeroes localEphemeral, remoteEphemeral, chainKey and hash, sets
  // localIndex to 0 and the state to zeroed.  The caller removes the old
  // localIndex from the index table first.
  void Clear() REQUIRES(mutex);

  // Stores the peer's static key and the static-static secret with
  // `ownPrivate` (an all-zero own key gives an all-zero secret).
  void SetRemoteStatic(const NoisePublicKey& pk, const NoisePrivateKey& ownPrivate) REQUIRES(mutex);
  // Recomputes the static-static secret after the own key changed.
  void RecomputeStaticStatic(const NoisePrivateKey& ownPrivate) REQUIRES(mutex);
};

// Whether an authentic initiation from a peer is set aside because it
// crossed our own pending initiation to that peer.  When both ends start
// a handshake at the same moment, each would answer the other's and so
// replace its own, both answers would then be refused, and both would
// retry in step.  Instead the end with the greater static public key
// (`ownPublic` against `peerPublic`, 32 bytes each, compared bytewise)
// keeps its initiation, made less than CrossingWindow before `now`, and
// the other end answers it.  At most once per two RekeyTimeouts per peer,
// so that a peer whose answers cannot reach us (our initiations go to a
// stale endpoint) is answered on its next try.  An end that does not set
// initiations aside still completes the handshake with one that does.
// Records the time when it returns true.
bool SetAsideCrossing(Handshake& hs, MonoTime now, const uint8_t* ownPublic,
                      const uint8_t* peerPublic) REQUIRES(hs.mutex);

}  // namespace bm
