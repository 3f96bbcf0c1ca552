// The node-wide side of the secure channel and the handshake operations.
//
// The forwarding engine owns one NoiseDevice and implements PeerDirectory
// (lookup of a peer by its static public key).  Engine usage, per peer:
//
//   sending an initiation:
//     Result<MessageInitiation> m = dev.CreateMessageInitiation(peer);
//     uint8_t pkt[MessageInitiation::kSize]; m->Marshal(pkt);
//     peer->cookieGenerator.AddMacs(pkt, sizeof(pkt));  send pkt
//   handshake worker, kind 0 (after the MAC/cookie checks):
//     MessageInitiation m; MessageInitiation::Unmarshal(pkt, len, &m);
//     std::shared_ptr<NoisePeer> p = dev.ConsumeMessageInitiation(m);
//     then (send path) dev.CreateMessageResponse(p), Marshal, AddMacs,
//     dev.BeginSymmetricSession(p.get())  -> the new keypair waits in `next`
//   handshake worker, kind 1:
//     p = dev.ConsumeMessageResponse(m); dev.BeginSymmetricSession(p.get())
//     -> the new keypair is `current`; send a keepalive with it
//   sequential receiver, every authenticated transport message:
//     if (dev.ReceivedWithKeypair(p, kp)) -> handshake complete
//   cookie reply (kind 2): dev.indexTable.Lookup(reply.receiver).peer
//     ->cookieGenerator.ConsumeReply(reply)
//   changing the own key: under staticIdentity.mutex (write) store
//     privateKey and publicKey, dev.cookieChecker.Init(publicKey), and for
//     every peer handshake.RecomputeStaticStatic(privateKey) under its
//     handshake mutex; new handshakes use the new key at once.
//   new peer: handshake.SetRemoteStatic(pk, own private key) under the
//     identity (read) and handshake locks; cookieGenerator.Init(pk).
//   peer stop / key expiry: keypairs.DeleteAll(&dev.indexTable) and
//     dev.ClearHandshake(peer).
//
// Locks, outermost first: staticIdentity.mutex, a peer's handshake mutex,
// that peer's keypairs mutex, the index table.  PeerDirectory::LookupPeer is
// called with staticIdentity.mutex held for reading (the engine's peer-table
// lock comes after the identity lock).
#pragma once

#include <functional>
#include <memory>

#include "common/logger.h"
#include "common/mutex.h"
#include "common/status.h"
#include "noise/cookie.h"
#include "noise/crypto.h"
#include "noise/index_table.h"
#include "noise/keys.h"
#include "noise/messages.h"
#include "noise/peer.h"
#include "noise/tai64n.h"

namespace bm {

// "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s".
extern const char NoiseConstruction[];
// Our fixed 34-byte protocol identifier mixed into InitialHash; every node
// of a network must use the same one.
extern const char NoiseProtocolIdentifier[];
// BLAKE2s-256(NoiseConstruction).
const uint8_t* InitialChainKey();
// BLAKE2s-256(InitialChainKey || NoiseProtocolIdentifier).
const uint8_t* InitialHash();

// The node's own static key pair.  The write lock is taken only when the key
// changes; the handshake operations read it.
struct StaticIdentity {
  // Taken before any peer's handshake lock.
  RWMutex mutex ACQUIRED_BEFORE(Handshake::mutex);
  NoisePrivateKey privateKey GUARDED_BY(mutex);
  NoisePublicKey publicKey GUARDED_BY(mutex);
};

class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  // The peer whose static public key is `pk`, or null.
  virtual std::shared_ptr<NoisePeer> LookupPeer(const NoisePublicKey& pk) = 0;
};

class NoiseDevice {
 public:
  // `peers`, `logger` and `clock` (flood checks, cookie secrets, keypair
  // creation times) must outlive the device.
  NoiseDevice(PeerDirectory* peers, const Logger* logger, const Clock& clock = Clock::Real());
  ~NoiseDevice();
  NoiseDevice(const NoiseDevice&) = delete;
  NoiseDevice& operator=(const NoiseDevice&) = delete;

  StaticIdentity staticIdentity;
  IndexTable indexTable;
  CookieChecker cookieChecker;

  // Builds an initiation to `peer` (MACs left zero).  Errors: "ECDH returned
  // all zeros" (bad remote key, or no usable static-static secret) or a
  // random-source failure.  State afterwards: initiation created.
  Result<MessageInitiation> CreateMessageInitiation(const std::shared_ptr<NoisePeer>& peer)
      EXCLUDES(staticIdentity.mutex);

  // The peer the initiation came from, or null when it is not a valid,
  // fresh initiation from a known peer.  Replays and floods are logged.
  std::shared_ptr<NoisePeer> ConsumeMessageInitiation(const MessageInitiation& msg)
      EXCLUDES(staticIdentity.mutex);

  // Builds the response after ConsumeMessageInitiation (else fails with
  // "handshake initiation must be consumed first").
  Result<MessageResponse> CreateMessageResponse(const std::shared_ptr<NoisePeer>& peer);

  // The peer whose initiation this answers, or null.
  std::shared_ptr<NoisePeer> ConsumeMessageResponse(const MessageResponse& msg)
      EXCLUDES(staticIdentity.mutex);

  // Derives the session keypair from a finished exchange and installs it:
  // the initiator's becomes `current`, the responder's waits in `next`.
  // Fails with "invalid state for keypair derivation: %v" otherwise.
  Status BeginSymmetricSession(NoisePeer* peer);

  // True when `kp` was the peer's `next` keypair and has just become
  // `current` (the responder's handshake is then complete).
  bool ReceivedWithKeypair(NoisePeer* peer, const Keypair* kp);

  // Removes the handshake's index and clears it (peer stop, key expiry).
  void ClearHandshake(NoisePeer* peer);

  // Test hooks: replace the clocks used for initiation timestamps (null:
  // keep it) and for flood checks and keypair creation times (`mono`, which
  // must outlive the device; null: keep it).
  void SetClocksForTest(std::function<Timestamp()> wall, const Clock* mono) {
    if (wall) wallNow_ = std::move(wall);
    if (mono) mono_ = mono;
  }

 private:
  // The own private key loaded into the crypto library, reloaded when the
  // key bytes change.
  std::shared_ptr<const X25519Key> StaticKey() REQUIRES_SHARED(staticIdentity.mutex);

  PeerDirectory* const peers_;
  const Logger* const logger_;
  std::function<Timestamp()> wallNow_ = Timestamp::Now;
  const Clock* mono_;

  Mutex staticKeyMu_ ACQUIRED_AFTER(staticIdentity.mutex);  // leaf
  uint8_t staticKeyBytes_[32] GUARDED_BY(staticKeyMu_) = {};
  std::shared_ptr<const X25519Key> staticKey_ GUARDED_BY(staticKeyMu_);
};

}  // namespace bm
