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

size_t Keypair::SealTransport(uint8_t* msg, uint8_t kind, uint8_t ttl, uint64_t counter,
                              size_t plaintextLen) const {
  msg[0] = kind;
  msg[1] = ttl;
  for (int i = 0; i < 4; i++) msg[2 + i] = static_cast<uint8_t>(remoteIndex >> (8 * i));
  for (int i = 0; i < 8; i++) msg[6 + i] = static_cast<uint8_t>(counter >> (8 * i));
  uint8_t nonce[ChaChaNonceSize];
  TransportNonce(nonce, counter);
  uint8_t* body = msg + noise::MessageTransportOffsetContent;
  // The whole clear header is associated data: kind and TTL steer delivery
  // and relaying on the receiver, so nobody on the path may rewrite them.
  send_.Seal(nonce, msg, noise::MessageTransportHeaderSize, body, plaintextLen, body);
  return noise::MessageTransportHeaderSize + plaintextLen + AeadTagSize;
}

bool Keypair::OpenTransport(uint8_t* msg, size_t msgLen, uint64_t* counter) const {
  if (msgLen < noise::MessageKeepaliveSize) return false;
  uint64_t c = 0;
  for (int i = 7; i >= 0; i--) c = c << 8 | msg[noise::MessageTransportOffsetCounter + i];
  uint8_t nonce[ChaChaNonceSize];
  TransportNonce(nonce, c);
  uint8_t* body = msg + noise::MessageTransportOffsetContent;
  if (!receive_.Open(nonce, msg, noise::MessageTransportHeaderSize, body,
                     msgLen - noise::MessageKeepaliveSize, body)) {
    return false;
  }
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
