#include "noise/handshake.h"

#include "common/status.h"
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

}  // namespace bm
