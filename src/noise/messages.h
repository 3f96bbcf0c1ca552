// The three handshake messages as they travel on the wire.
//
// All integers little-endian, fields back to back, no padding:
//
//   MessageInitiation, 145 bytes
//     0 type (0) | 1 sender | 5 ephemeral[32] | 37 static[48] |
//     85 timestamp[28] | 113 mac1[16] | 129 mac2[16]
//   MessageResponse, 89 bytes
//     0 type (1) | 1 sender | 5 receiver | 9 ephemeral[32] | 41 empty[16] |
//     57 mac1[16] | 73 mac2[16]
//   MessageCookieReply, 61 bytes
//     0 type (2) | 1 receiver | 5 nonce[24] | 29 cookie[32]
//
// MAC1 and MAC2 are always the last 32 bytes of an initiation or response;
// they are filled on the marshalled bytes (CookieGenerator::AddMacs) and
// checked on the received bytes (CookieChecker).
//
// Unmarshal accepts exactly the message's size and nothing else; it does not
// check the type byte (the consumers do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "noise/constants.h"

namespace bm {

struct MessageInitiation {
  uint8_t type = noise::MessageInitiationType;
  uint32_t sender = 0;
  uint8_t ephemeral[32] = {};
  uint8_t static_[32 + 16] = {};
  uint8_t timestamp[12 + 16] = {};
  uint8_t mac1[16] = {};
  uint8_t mac2[16] = {};

  static constexpr size_t kSize = noise::MessageInitiationSize;
  void Marshal(uint8_t out[kSize]) const;
  static bool Unmarshal(const uint8_t* in, size_t len, MessageInitiation* out);
};

struct MessageResponse {
  uint8_t type = noise::MessageResponseType;
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint8_t ephemeral[32] = {};
  uint8_t empty[16] = {};
  uint8_t mac1[16] = {};
  uint8_t mac2[16] = {};

  static constexpr size_t kSize = noise::MessageResponseSize;
  void Marshal(uint8_t out[kSize]) const;
  static bool Unmarshal(const uint8_t* in, size_t len, MessageResponse* out);
};

struct MessageCookieReply {
  uint8_t type = noise::MessageCookieReplyType;
  uint32_t receiver = 0;
  uint8_t nonce[24] = {};
  uint8_t cookie[16 + 16] = {};

  static constexpr size_t kSize = noise::MessageCookieReplySize;
  void Marshal(uint8_t out[kSize]) const;
  static bool Unmarshal(const uint8_t* in, size_t len, MessageCookieReply* out);
};

// Little-endian helpers shared by the codecs.
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace bm
