#include "noise/keypair.h"

#include <cstring>

#include "noise/crypto.h"
#include "noise/index_table.h"
#include "noise/keys.h"

namespace bm {

Keypair::Keypair(const uint8_t sendKey[32], const uint8_t receiveKey[32], bool isInitiator,
                 uint32_t localIndex, uint32_t remoteIndex, MonoTime created)
    : isInitiator(isInitiator),
      created(created),
      localIndex(localIndex),
      remoteIndex(remoteIndex),
      send_(sendKey, true),
      receive_(receiveKey, false) {}

Keypair::~Keypair() = default;

// The transport nonce (four zero bytes, then the counter little-endian) is
// the header's counter field behind four zeros, so both directions copy it
// from the message instead of encoding the counter a second time.
static void NonceFromHeader(uint8_t nonce[ChaChaNonceSize], const uint8_t* msg) {
  memset(nonce, 0, ChaChaNonceSize - 8);
  memcpy(nonce + ChaChaNonceSize - 8, msg + noise::MessageTransportOffsetCounter, 8);
}

size_t Keypair::SealTransport(uint8_t* msg, uint8_t kind, uint8_t ttl, uint64_t counter,
                              size_t plaintextLen) const {
  // A local copy: the byte stores into `msg` would otherwise make the
  // compiler reload the member after each one.
  const uint32_t receiver = remoteIndex;
  msg[0] = kind;
  msg[1] = ttl;
  for (int i = 0; i < 4; i++) msg[2 + i] = static_cast<uint8_t>(receiver >> (8 * i));
  for (int i = 0; i < 8; i++) msg[6 + i] = static_cast<uint8_t>(counter >> (8 * i));
  uint8_t nonce[ChaChaNonceSize];
  NonceFromHeader(nonce, msg);
  uint8_t* body = msg + noise::MessageTransportOffsetContent;
  // The whole clear header is associated data: kind and TTL steer delivery
  // and relaying on the receiver, so nobody on the path may rewrite them.
  send_.Seal(nonce, msg, noise::MessageTransportHeaderSize, body, plaintextLen, body);
  return noise::MessageTransportHeaderSize + plaintextLen + AeadTagSize;
}

bool Keypair::OpenTransport(uint8_t* msg, size_t msgLen, uint64_t* counter) const {
  if (msgLen < noise::MessageKeepaliveSize) return false;
  uint8_t nonce[ChaChaNonceSize];
  NonceFromHeader(nonce, msg);
  uint8_t* body = msg + noise::MessageTransportOffsetContent;
  if (!receive_.Open(nonce, msg, noise::MessageTransportHeaderSize, body,
                     msgLen - noise::MessageKeepaliveSize, body)) {
    return false;
  }
  // Read after opening: in place, the header is not written, but the
  // counter is only meaningful once the message is authentic.
  uint64_t c = 0;
  for (int i = 7; i >= 0; i--) c = c << 8 | msg[noise::MessageTransportOffsetCounter + i];
  *counter = c;
  return true;
}

void Keypairs::DeleteAll(IndexTable* table) {
  std::shared_ptr<Keypair> p, c, n;
  {
    WriterLock l(&mutex);
    p = std::move(previous);
    c = std::move(current);
    n = next_;
    SetNext(nullptr);
    previous = nullptr;
    current = nullptr;
  }
  for (const auto& kp : {p, c, n}) {
    if (kp) table->Delete(kp->localIndex);
  }
}

}  // namespace bm
