// The overlay's packet kinds, the transport message layout and the 4-byte
// overlay header that starts every non-empty transport plaintext.
//
// Every datagram starts with a one-byte kind (`Usage`).  Kinds 0 to 2 are
// the handshake messages, of fixed sizes.  Everything else is a transport
// message:
//
//   offset  size   field (integers little-endian)
//   0       1      Usage  (clear: relays rewrite it)
//   1       1      TTL    (clear: relays decrement it)
//   2       4      receiver index
//   6       8      counter
//   14      n+16   ChaCha20-Poly1305(plaintext) and tag
//
// The plaintext is BmHeader (destination, source; big-endian Vertex each)
// followed by an Ethernet frame or an encoded control record, then zero
// padding the receiver keeps.  In a 65535-byte message buffer the transport
// header sits at 0..13, BmHeader at 14..17 and the body from 18 on, so that
// encryption happens in place.
//
// Everything here is inline and allocation-free: the send and receive paths
// call it per packet.  The text helpers at the end allocate and are for logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/vertex.h"

namespace bm {

// ------------------------------------------------------------ packet kinds

enum Usage : uint8_t {
  MessageInitiationType = 0,
  MessageResponseType = 1,
  MessageCookieReplyType = 2,
  MessageTransportType = 3,  // keepalive: transport message without a body kind
  NormalPacket = 4,          // body: Ethernet frame
  Register = 5,              // body: RegisterMsg
  ServerUpdate = 6,          // body: ServerUpdateMsg
  PingPacket = 7,            // body: PingMsg
  PongPacket = 8,            // body: PongMsg
  QueryPeer = 9,             // body: QueryPeerMsg
  BroadcastPeer = 10,        // body: BoardcastPeerMsg
};

// Kinds a transport plaintext may carry.
inline bool IsValid_BmType(uint8_t u) { return u >= NormalPacket && u <= BroadcastPeer; }
inline bool IsNormal(uint8_t u) { return u == NormalPacket; }
// The only kinds a super node accepts.
inline bool IsControl_Edge2Super(uint8_t u) { return u == Register || u == PongPacket; }
inline bool IsControl_Super2Edge(uint8_t u) { return u == ServerUpdate; }
// True for every kind from PingPacket up, including invalid ones; combine
// with IsValid_BmType.
inline bool IsControl_Edge2Edge(uint8_t u) { return u >= PingPacket; }

// ------------------------------------------------------------ sizes

constexpr size_t MessageInitiationSize = 145;
constexpr size_t MessageResponseSize = 89;
constexpr size_t MessageCookieReplySize = 61;
constexpr size_t MessageTransportHeaderSize = 14;
constexpr size_t MessageTransportOffsetReceiver = 2;
constexpr size_t MessageTransportOffsetCounter = 6;
constexpr size_t MessageTransportOffsetContent = 14;
constexpr size_t MessageAuthTagSize = 16;
// A transport message with an empty plaintext.
constexpr size_t MessageKeepaliveSize = MessageTransportHeaderSize + MessageAuthTagSize;
constexpr size_t MessageTransportSize = MessageKeepaliveSize;
constexpr size_t MinMessageSize = MessageKeepaliveSize;
constexpr size_t MaxMessageSize = 65535;
constexpr size_t MaxContentSize = MaxMessageSize - MessageKeepaliveSize;

constexpr size_t BmHeaderLen = 4;
// Positions in a message buffer.
constexpr size_t BmHeaderOffset = MessageTransportOffsetContent;  // 14
constexpr size_t BmBodyOffset = BmHeaderOffset + BmHeaderLen;     // 18

// ------------------------------------------------------------ classification

enum class DatagramKind : uint8_t {
  kDiscard,
  kInitiation,
  kResponse,
  kCookieReply,
  kTransport,
};

// What a received UDP payload of `n` bytes is.  Shorter than MinMessageSize
// or a handshake kind of the wrong size: kDiscard.  First byte 3 or more:
// kTransport, whatever the kind (the kind is checked after decryption).
inline DatagramKind ClassifyDatagram(const uint8_t* p, size_t n) {
  if (n < MinMessageSize) return DatagramKind::kDiscard;
  switch (p[0]) {
    case MessageInitiationType:
      return n == MessageInitiationSize ? DatagramKind::kInitiation : DatagramKind::kDiscard;
    case MessageResponseType:
      return n == MessageResponseSize ? DatagramKind::kResponse : DatagramKind::kDiscard;
    case MessageCookieReplyType:
      return n == MessageCookieReplySize ? DatagramKind::kCookieReply : DatagramKind::kDiscard;
    default:
      return DatagramKind::kTransport;
  }
}

// ------------------------------------------------------------ transport header

// Writes the 14 clear bytes in front of the ciphertext.
inline void PutTransportHeader(uint8_t* p, uint8_t usage, uint8_t ttl, uint32_t receiver,
                               uint64_t counter) {
  p[0] = usage;
  p[1] = ttl;
  for (int i = 0; i < 4; i++) p[2 + i] = static_cast<uint8_t>(receiver >> (8 * i));
  for (int i = 0; i < 8; i++) p[6 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

inline uint8_t TransportUsage(const uint8_t* p) { return p[0]; }
inline uint8_t TransportTTL(const uint8_t* p) { return p[1]; }
inline uint32_t TransportReceiver(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[MessageTransportOffsetReceiver + i];
  return v;
}
inline uint64_t TransportCounter(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[MessageTransportOffsetCounter + i];
  return v;
}

// ------------------------------------------------------------ padding

// The padding limit for an interface MTU: the largest frame plus the
// overlay header and the room in front of it.
inline size_t PaddingLimit(size_t mtu) { return mtu + BmBodyOffset; }

// Zero bytes to append to a plaintext of `len` bytes before encryption.
// `limit` is PaddingLimit(mtu), or 0 to pad to a multiple of 16 without a
// bound.  Padding rounds the last MTU-sized unit up to a multiple of 16 but
// never past the limit; it never takes a plaintext past MaxContentSize (the
// message buffer's end).  The receiver keeps the padding.
inline size_t CalculatePaddingSize(size_t len, size_t limit) {
  constexpr size_t kMultiple = 16;
  size_t pad;
  if (limit == 0) {
    pad = (kMultiple - len % kMultiple) % kMultiple;
  } else {
    size_t last = len > limit ? len % limit : len;
    size_t rounded = (last + kMultiple - 1) & ~(kMultiple - 1);
    size_t padded = rounded < limit ? rounded : limit;
    pad = padded > last ? padded - last : 0;
  }
  if (len >= MaxContentSize) return 0;
  return pad < MaxContentSize - len ? pad : MaxContentSize - len;
}

// ------------------------------------------------------------ overlay header

// A view over the first BmHeaderLen bytes of a buffer; the caller checks the
// length (a plaintext shorter than BmHeaderLen + 1 has no body).  BmHeader
// writes, ConstBmHeader only reads.
template <class Byte>
class BasicBmHeader {
 public:
  explicit BasicBmHeader(Byte* p) : p_(p) {}

  Vertex GetDst() const { return static_cast<Vertex>((p_[0] << 8) | p_[1]); }
  Vertex GetSrc() const { return static_cast<Vertex>((p_[2] << 8) | p_[3]); }

  void SetDst(Vertex v) requires(!std::is_const_v<Byte>) {
    p_[0] = static_cast<uint8_t>(v >> 8);
    p_[1] = static_cast<uint8_t>(v);
  }
  void SetSrc(Vertex v) requires(!std::is_const_v<Byte>) {
    p_[2] = static_cast<uint8_t>(v >> 8);
    p_[3] = static_cast<uint8_t>(v);
  }

  Byte* data() const { return p_; }

 private:
  Byte* p_;
};

using BmHeader = BasicBmHeader<uint8_t>;
using ConstBmHeader = BasicBmHeader<const uint8_t>;

// ------------------------------------------------------------ text forms

// "NormalPacket", ...; other values "Unknown:" followed by the character
// with that code point (UTF-8), e.g. 65 -> "Unknown:A".
std::string UsageToString(uint8_t u);

}  // namespace bm
