/*
 * Runs both sides of the Noise handshake and turns a finished exchange into session keypairs. The
 * initiator creates an initiation, consumes the response and begins the session; the responder
 * consumes the initiation, creates the response, begins the session and promotes its keypair when
 * the first message under it arrives. The handshake's state field enforces that order. Both ends
 * mix the same values in the same order into a running hash and chain key, so a difference on
 * either side makes the next ChaChaOpen fail. The consuming methods work on local copies and
 * commit them under the write lock only after the message has authenticated.
 */
#include "noise/noise_device.h"

#include <cstring>
#include <vector>

#include "noise/crypto.h"

namespace bm {

const char NoiseConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
const char NoiseProtocolIdentifier[] = "brindlemar overlay handshake v2.00";
// sizeof counts the terminating NUL, which is not hashed. Both ends must hash identical bytes, so
// an edit that changes a string's length stops the build here.
static_assert(sizeof(NoiseConstruction) - 1 == 37);
static_assert(sizeof(NoiseProtocolIdentifier) - 1 == 34);

namespace {

struct ProtocolConstants {
  uint8_t chainKey[32];
  uint8_t hash[32];
  ProtocolConstants() {
    Blake2s256(chainKey, NoiseConstruction, sizeof(NoiseConstruction) - 1);
    Blake2s256(hash, chainKey, 32, NoiseProtocolIdentifier, sizeof(NoiseProtocolIdentifier) - 1);
  }
};

// The function-local static is computed once, on first use, and C++ makes that initialization
// thread-safe.
const ProtocolConstants& Constants() {
  static const ProtocolConstants c;
  return c;
}

// A constant nonce is acceptable because each seal below uses a key just derived by Kdf2 or Kdf3
// for that one message field.
const uint8_t kZeroNonce[ChaChaNonceSize] = {};

// Callers pass the same buffer as dst and h, so Blake2s256 must have finished reading h before it
// writes dst.
void MixHash(uint8_t dst[32], const uint8_t h[32], const void* data, size_t len) {
  Blake2s256(dst, h, 32, data, len);
}

void MixKey(uint8_t dst[32], const uint8_t c[32], const void* data, size_t len) {
  Kdf1(dst, c, data, len);
}

// ORs all 32 bytes with no early exit, so the running time does not reveal where the first nonzero
// byte is.
bool IsZero32(const uint8_t* p) {
  uint8_t acc = 0;
  for (int i = 0; i < 32; i++) acc |= p[i];
  return acc == 0;
}

// Wipes the named buffers when the scope ends, whatever the exit path.
class Wiper {
 public:
  // Stores pointers, not copies. Declare the buffers before the Wiper: locals are destroyed in
  // reverse order, so the buffers still exist when it wipes them.
  Wiper(std::initializer_list<std::pair<void*, size_t>> bufs) : bufs_(bufs) {}
  ~Wiper() {
    for (auto& b : bufs_) SecureWipe(b.first, b.second);
  }

 private:
  std::vector<std::pair<void*, size_t>> bufs_;
};

const char kErrZeroECDH[] = "ECDH returned all zeros";

}  // namespace

const uint8_t* InitialChainKey() { return Constants().chainKey; }
const uint8_t* InitialHash() { return Constants().hash; }

NoiseDevice::NoiseDevice(PeerDirectory* peers, const Logger* logger, const Clock& clock)
    : cookieChecker(clock), peers_(peers), logger_(logger), mono_(&clock) {}

// Builds the transcript directly in the peer's handshake, because a new initiation replaces
// whatever exchange was there. ConsumeMessageResponse later continues from the hash and chain key
// left here.
Result<MessageInitiation> NoiseDevice::CreateMessageInitiation(
    const std::shared_ptr<NoisePeer>& peer) {
  Handshake& hs = peer->handshake;
  uint8_t ss[32], key[32];
  Wiper w({{ss, 32}, {key, 32}});
  MessageInitiation msg;

  // Held to the end, so that the public key sealed into static_ and the precomputed static-static
  // secret belong to the same own key.
  ReaderLock idl(&staticIdentity.mutex);
  WriterLock hl(&hs.mutex);

  memcpy(hs.hash, InitialHash(), 32);
  memcpy(hs.chainKey, InitialChainKey(), 32);
  Result<NoisePrivateKey> eph = NewEphemeralKey();
  if (!eph.ok()) return eph.status();
  hs.localEphemeral = *eph;
  // The Result still holds a second copy of the private key, so it is wiped as soon as the
  // handshake has its own.
  eph->Wipe();
  hs.localEphemeralKey = X25519Key::Create(hs.localEphemeral.data());
  if (hs.localEphemeralKey == nullptr || !hs.localEphemeralKey->PublicKey(msg.ephemeral)) {
    return Status::Error(kErrZeroECDH);
  }

  // The responder mixes its own public key at this point, so an initiation built for a different
  // key fails there when static_ is opened.
  MixHash(hs.hash, hs.hash, hs.remoteStatic.data(), 32);
  MixKey(hs.chainKey, hs.chainKey, msg.ephemeral, 32);
  MixHash(hs.hash, hs.hash, msg.ephemeral, 32);

  if (!hs.localEphemeralKey->Derive(ss, hs.remoteStatic.data()) || IsZero32(ss)) {
    return Status::Error(kErrZeroECDH);
  }
  Kdf2(hs.chainKey, key, hs.chainKey, ss, 32);
  // Sends our identity encrypted: 32 key bytes plus a 16-byte tag fill the 48 bytes of static_.
  // The running hash is the associated data, which binds the field to everything mixed so far.
  ChaChaSeal(key, kZeroNonce, hs.hash, 32, staticIdentity.publicKey.data(), 32, msg.static_);
  MixHash(hs.hash, hs.hash, msg.static_, sizeof(msg.static_));

  if (IsZero32(hs.precomputedStaticStatic)) return Status::Error(kErrZeroECDH);
  Kdf2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic, 32);
  Timestamp ts = wallNow_();
  ChaChaSeal(key, kZeroNonce, hs.hash, 32, ts.b.data(), TimestampSize, msg.timestamp);

  // The old index goes first, so a late response to an earlier initiation no longer finds this
  // handshake. If no new index is available, localIndex becomes 0 so that a later Delete does not
  // act on the released number.
  indexTable.Delete(hs.localIndex);
  Result<uint32_t> index = indexTable.NewIndexForHandshake(peer, &hs);
  if (!index.ok()) {
    hs.localIndex = 0;
    return index.status();
  }
  hs.localIndex = *index;
  msg.sender = *index;

  MixHash(hs.hash, hs.hash, msg.timestamp, sizeof(msg.timestamp));
  hs.state = HandshakeState::InitiationCreated;
  hs.initiationCreated = mono_->Now();
  return msg;
}

// Repeats the initiator's steps with our static key, first learning who claims to be calling, then
// verifying it, then checking freshness. The peer's handshake is not written until all of the
// cryptographic checks have passed.
std::shared_ptr<NoisePeer> NoiseDevice::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.type != noise::MessageInitiationType) return nullptr;

  uint8_t hash[32], chainKey[32], ss[32], key[32];
  Wiper w({{hash, 32}, {chainKey, 32}, {ss, 32}, {key, 32}});
  uint8_t peerPK[32];
  Timestamp ts;

  ReaderLock idl(&staticIdentity.mutex);
  MixHash(hash, InitialHash(), staticIdentity.publicKey.data(), 32);
  MixHash(hash, hash, msg.ephemeral, 32);
  MixKey(chainKey, InitialChainKey(), msg.ephemeral, 32);

  auto sk = StaticKey();
  if (sk == nullptr || !sk->Derive(ss, msg.ephemeral) || IsZero32(ss)) return nullptr;
  Kdf2(chainKey, key, chainKey, ss, 32);
  // Opening this field proves little about the sender, since sealing it takes only our public key
  // and a fresh ephemeral. peerPK is just a claim until the timestamp opens under a key that also
  // depends on the static-static secret.
  if (!ChaChaOpen(key, kZeroNonce, hash, 32, msg.static_, 32, peerPK)) return nullptr;
  MixHash(hash, hash, msg.static_, sizeof(msg.static_));

  std::shared_ptr<NoisePeer> peer = peers_->LookupPeer(NoisePublicKey::FromBytes(peerPK));
  if (peer == nullptr) return nullptr;
  Handshake& hs = peer->handshake;

  {
    // The read lock covers only the use of the stored secret; it must be released before the write
    // lock on the same mutex is taken below.
    ReaderLock hl(&hs.mutex);
    if (IsZero32(hs.precomputedStaticStatic)) return nullptr;
    Kdf2(chainKey, key, chainKey, hs.precomputedStaticStatic, 32);
  }
  if (!ChaChaOpen(key, kZeroNonce, hash, 32, msg.timestamp, TimestampSize, ts.b.data())) {
    return nullptr;
  }
  MixHash(hash, hash, msg.timestamp, sizeof(msg.timestamp));

  // Replay and flood checks are made under the write lock, together with
  // the update, so that two workers handling copies of one initiation at
  // the same moment cannot both accept it.
  WriterLock hl(&hs.mutex);
  // The timestamp must be strictly later than the last one accepted, so an exact copy, with an
  // equal timestamp, is refused.
  if (!ts.After(hs.lastTimestamp)) {
    logger_->Verbosef("%s - ConsumeMessageInitiation: handshake replay @ %s",
                      peer->String().c_str(), ts.String().c_str());
    return nullptr;
  }
  MonoTime now = mono_->Now();
  // A gap of exactly HandshakeInitationRate still counts as a flood. The flag lets the first
  // initiation through, when there is no earlier time to compare with.
  if (hs.hasLastInitiationConsumption &&
      now - hs.lastInitiationConsumption <= noise::HandshakeInitationRate) {
    logger_->Verbosef("%s - ConsumeMessageInitiation: handshake flood", peer->String().c_str());
    return nullptr;
  }

  // Reached only by an authenticated initiation that is neither replay nor flood. When it returns
  // true, the transcript and state below are not overwritten and the null result means no response
  // is created.
  if (SetAsideCrossing(hs, now, staticIdentity.publicKey.data(), peerPK)) {
    // Seen, so that a copy cannot be consumed later instead.
    hs.lastTimestamp = ts;
    logger_->Verbosef(
        "%s - ConsumeMessageInitiation: crossed our own initiation, "
        "waiting for its response",
        peer->String().c_str());
    return nullptr;
  }

  memcpy(hs.hash, hash, 32);
  memcpy(hs.chainKey, chainKey, 32);
  hs.remoteIndex = msg.sender;
  hs.remoteEphemeral = NoisePublicKey::FromBytes(msg.ephemeral);
  hs.lastTimestamp = ts;
  if (!hs.hasLastInitiationConsumption || now > hs.lastInitiationConsumption) {
    hs.lastInitiationConsumption = now;
    hs.hasLastInitiationConsumption = true;
  }
  hs.state = HandshakeState::InitiationConsumed;
  return peer;
}

// Continues the transcript that ConsumeMessageInitiation stored. The identity lock is not needed,
// because only the peer's public keys and our new ephemeral take part, not our static private key.
Result<MessageResponse> NoiseDevice::CreateMessageResponse(const std::shared_ptr<NoisePeer>& peer) {
  Handshake& hs = peer->handshake;
  uint8_t ss[32], tau[32], key[32];
  Wiper w({{ss, 32}, {tau, 32}, {key, 32}});
  MessageResponse msg;

  WriterLock hl(&hs.mutex);
  if (hs.state != HandshakeState::InitiationConsumed) {
    return Status::Error("handshake initiation must be consumed first");
  }

  indexTable.Delete(hs.localIndex);
  Result<uint32_t> index = indexTable.NewIndexForHandshake(peer, &hs);
  if (!index.ok()) {
    hs.localIndex = 0;
    return index.status();
  }
  hs.localIndex = *index;
  msg.sender = *index;
  msg.receiver = hs.remoteIndex;

  Result<NoisePrivateKey> eph = NewEphemeralKey();
  if (!eph.ok()) return eph.status();
  hs.localEphemeral = *eph;
  eph->Wipe();
  hs.localEphemeralKey = X25519Key::Create(hs.localEphemeral.data());
  if (hs.localEphemeralKey == nullptr || !hs.localEphemeralKey->PublicKey(msg.ephemeral)) {
    return Status::Error(kErrZeroECDH);
  }
  MixHash(hs.hash, hs.hash, msg.ephemeral, 32);
  MixKey(hs.chainKey, hs.chainKey, msg.ephemeral, 32);

  // A zero shared secret would make the session keys predictable; refuse
  // rather than answer with them.
  if (!hs.localEphemeralKey->Derive(ss, hs.remoteEphemeral.data()) || IsZero32(ss)) {
    return Status::Error(kErrZeroECDH);
  }
  MixKey(hs.chainKey, hs.chainKey, ss, 32);
  if (!hs.localEphemeralKey->Derive(ss, hs.remoteStatic.data()) || IsZero32(ss)) {
    return Status::Error(kErrZeroECDH);
  }
  MixKey(hs.chainKey, hs.chainKey, ss, 32);

  // One Kdf3 call yields the next chain key, tau for the hash and the sealing key. With different
  // preshared keys on the two ends, the initiator cannot open the empty field.
  Kdf3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.data(), 32);
  MixHash(hs.hash, hs.hash, tau, 32);
  const uint8_t none[1] = {0};
  ChaChaSeal(key, kZeroNonce, hs.hash, 32, none, 0, msg.empty);
  MixHash(hs.hash, hs.hash, msg.empty, sizeof(msg.empty));
  hs.state = HandshakeState::ResponseCreated;
  return msg;
}

std::shared_ptr<NoisePeer> NoiseDevice::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.type != noise::MessageResponseType) return nullptr;
  IndexTableEntry entry = indexTable.Lookup(msg.receiver);
  if (entry.peer == nullptr || entry.handshake == nullptr) return nullptr;
  Handshake& hs = *entry.handshake;

  uint8_t hash[32], chainKey[32], ss[32], tau[32], key[32];
  Wiper w({{hash, 32}, {chainKey, 32}, {ss, 32}, {tau, 32}, {key, 32}});

  {
    // The identity lock comes before the handshake lock, as everywhere.
    ReaderLock idl(&staticIdentity.mutex);
    ReaderLock hl(&hs.mutex);
    if (hs.state != HandshakeState::InitiationCreated) return nullptr;

    // Reads the stored transcript but writes to locals, so a forged response leaves the pending
    // initiation waiting for the genuine one.
    MixHash(hash, hs.hash, msg.ephemeral, 32);
    MixKey(chainKey, hs.chainKey, msg.ephemeral, 32);
    if (hs.localEphemeralKey == nullptr || !hs.localEphemeralKey->Derive(ss, msg.ephemeral) ||
        IsZero32(ss)) {
      return nullptr;
    }
    MixKey(chainKey, chainKey, ss, 32);
    auto sk = StaticKey();
    if (sk == nullptr || !sk->Derive(ss, msg.ephemeral) || IsZero32(ss)) return nullptr;
    MixKey(chainKey, chainKey, ss, 32);
    Kdf3(chainKey, tau, key, chainKey, hs.presharedKey.data(), 32);
  }
  MixHash(hash, hash, tau, 32);
  uint8_t none[1];
  if (!ChaChaOpen(key, kZeroNonce, hash, 32, msg.empty, 0, none)) return nullptr;
  MixHash(hash, hash, msg.empty, sizeof(msg.empty));

  WriterLock hl(&hs.mutex);
  // A new initiation may have replaced the exchange while we computed.
  if (hs.state != HandshakeState::InitiationCreated || hs.localIndex != msg.receiver) {
    return nullptr;
  }
  memcpy(hs.hash, hash, 32);
  memcpy(hs.chainKey, chainKey, 32);
  hs.remoteIndex = msg.sender;
  hs.state = HandshakeState::ResponseConsumed;
  return entry.peer;
}

// Works for either role, which it reads from the handshake state. The two roles take the Kdf2
// outputs in opposite order, so one side's send key is the other's receive key.
Status NoiseDevice::BeginSymmetricSession(NoisePeer* peer) {
  Handshake& hs = peer->handshake;
  uint8_t sendKey[32], recvKey[32];
  Wiper w({{sendKey, 32}, {recvKey, 32}});
  std::shared_ptr<Keypair> kp;

  WriterLock hl(&hs.mutex);
  bool isInitiator;
  if (hs.state == HandshakeState::ResponseConsumed) {
    Kdf2(sendKey, recvKey, hs.chainKey, nullptr, 0);
    isInitiator = true;
  } else if (hs.state == HandshakeState::ResponseCreated) {
    Kdf2(recvKey, sendKey, hs.chainKey, nullptr, 0);
    isInitiator = false;
  } else {
    return Status::Error(StrFormat("invalid state for keypair derivation: %s",
                                   HandshakeStateString(hs.state).c_str()));
  }
  // Once the session keys exist, the secrets they came from are erased, so they cannot be derived
  // again from this handshake. The Zeroed state makes a second call fail.
  SecureWipe(hs.chainKey, 32);
  SecureWipe(hs.hash, 32);
  hs.localEphemeral.Wipe();
  hs.localEphemeralKey.reset();
  hs.state = HandshakeState::Zeroed;

  kp = std::make_shared<Keypair>(sendKey, recvKey, isInitiator, hs.localIndex, hs.remoteIndex,
                                 mono_->Now());
  // The index the remote side already knows now leads to the keypair. Clearing localIndex keeps
  // the next handshake's Delete from removing that entry.
  indexTable.SwapIndexForKeypair(hs.localIndex, kp);
  hs.localIndex = 0;

  // Keypairs rotated out are released after the lock (their destructors
  // wipe keys; nothing should run under the slots' lock that need not).
  std::shared_ptr<Keypair> dropped[2];
  Keypairs& kps = peer->keypairs;
  WriterLock kl(&kps.mutex);
  // Example with previous 1, current 2, next 3 and new keypair 4. The initiator ends with previous
  // 3 and current 4, dropping 1 and 2; had next been empty, previous would be 2 and only 1
  // dropped. The responder keeps current 2, puts 4 in next and drops 3 and 1, because it has no
  // proof yet that the initiator holds the new keys.
  if (isInitiator) {
    if (kps.next() != nullptr) {
      dropped[0] = std::move(kps.previous);
      kps.previous = kps.next();
      kps.SetNext(nullptr);
      dropped[1] = std::move(kps.current);
    } else {
      dropped[0] = std::move(kps.previous);
      kps.previous = std::move(kps.current);
    }
    kps.current = kp;
  } else {
    dropped[0] = kps.next();
    kps.SetNext(kp);
    dropped[1] = std::move(kps.previous);
    kps.previous = nullptr;
  }
  for (const auto& d : dropped) {
    if (d != nullptr) indexTable.Delete(d->localIndex);
  }
  return Status::OK();
}

// The first NextIs test avoids the write lock for ordinary traffic. It must be repeated under the
// lock, because another thread may have rotated the slots in between.
bool NoiseDevice::ReceivedWithKeypair(NoisePeer* peer, const Keypair* kp) {
  Keypairs& kps = peer->keypairs;
  if (kp == nullptr || !kps.NextIs(kp)) return false;
  std::shared_ptr<Keypair> old;
  WriterLock kl(&kps.mutex);
  if (kps.next().get() != kp) return false;
  old = std::move(kps.previous);
  if (old != nullptr) indexTable.Delete(old->localIndex);
  kps.previous = std::move(kps.current);
  kps.current = kps.next();
  kps.SetNext(nullptr);
  return true;
}

// Compares the cached bytes with the current key on each call, so a key change needs no separate
// notification. Callers share ownership and can finish with the old key object after it is
// replaced. A failed Create leaves null, which the next call retries.
std::shared_ptr<const X25519Key> NoiseDevice::StaticKey() {
  const uint8_t* sk = staticIdentity.privateKey.data();
  MutexLock l(&staticKeyMu_);
  if (staticKey_ == nullptr || !ConstantTimeEqual(staticKeyBytes_, sk, 32)) {
    staticKey_ = X25519Key::Create(sk);
    memcpy(staticKeyBytes_, sk, 32);
  }
  return staticKey_;
}

NoiseDevice::~NoiseDevice() { SecureWipe(staticKeyBytes_, sizeof(staticKeyBytes_)); }

void NoiseDevice::ClearHandshake(NoisePeer* peer) {
  Handshake& hs = peer->handshake;
  WriterLock hl(&hs.mutex);
  // Must precede Clear, while localIndex still names the table entry to remove.
  indexTable.Delete(hs.localIndex);
  hs.Clear();
}

}  // namespace bm
