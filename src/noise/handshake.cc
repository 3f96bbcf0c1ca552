/*
 * Keeps one peer's handshake record: erases exchange secrets, refreshes the cached static-static
 * secret and settles crossed initiations. Clear ends an exchange but leaves per-peer values such
 * as remoteStatic and crossingSetAside, which later exchanges reuse. Apart from the destructor,
 * the code touching a record relies on the caller holding its mutex.
 */
#include "noise/handshake.h"

#include <cstring>

#include "common/status.h"
#include "noise/constants.h"
#include "noise/crypto.h"

namespace bm {

std::string HandshakeStateString(HandshakeState s) {
  switch (s) {
    case HandshakeState::Zeroed:
      return "handshakeZeroed";
    case HandshakeState::InitiationCreated:
      return "handshakeInitiationCreated";
    case HandshakeState::InitiationConsumed:
      return "handshakeInitiationConsumed";
    case HandshakeState::ResponseCreated:
      return "handshakeResponseCreated";
    case HandshakeState::ResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return StrFormat("Handshake(UNKNOWN:%d)", static_cast<int>(s));
}

// Raw arrays have no destructor to erase them, hence the explicit wipes.
Handshake::~Handshake() {
  SecureWipe(hash, sizeof(hash));
  SecureWipe(chainKey, sizeof(chainKey));
  SecureWipe(precomputedStaticStatic, sizeof(precomputedStaticStatic));
}

void Handshake::Clear() {
  localEphemeral.Wipe();
  localEphemeralKey.reset();
  remoteEphemeral.Wipe();
  SecureWipe(chainKey, sizeof(chainKey));
  SecureWipe(hash, sizeof(hash));
  localIndex = 0;
  state = HandshakeState::Zeroed;
}

void Handshake::SetRemoteStatic(const NoisePublicKey& pk, const NoisePrivateKey& ownPrivate) {
  // Must come first: RecomputeStaticStatic reads remoteStatic.
  remoteStatic = pk;
  RecomputeStaticStatic(ownPrivate);
}

void Handshake::RecomputeStaticStatic(const NoisePrivateKey& ownPrivate) {
  if (ownPrivate.IsZero()) {
    SecureWipe(precomputedStaticStatic, sizeof(precomputedStaticStatic));
    return;
  }
  // A failure leaves all zeros, which disables handshakes with this peer.
  X25519(precomputedStaticStatic, ownPrivate.data(), remoteStatic.data());
}

bool SetAsideCrossing(Handshake& hs, MonoTime now, const uint8_t* ownPublic,
                      const uint8_t* peerPublic) {
  if (hs.state != HandshakeState::InitiationCreated) return false;
  if (now - hs.initiationCreated >= noise::CrossingWindow) return false;
  // Equal keys also return false, so at most one end keeps its initiation.
  if (std::memcmp(ownPublic, peerPublic, 32) <= 0) return false;
  // Refusals leave the mark untouched, so the wait runs from the last set-aside: after one at time
  // t, the next is possible from t + 2 * RekeyTimeout.
  if (hs.hasCrossingSetAside && now - hs.crossingSetAside < 2 * noise::RekeyTimeout) return false;
  hs.crossingSetAside = now;
  hs.hasCrossingSetAside = true;
  return true;
}

}  // namespace bm
