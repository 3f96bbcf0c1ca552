/*
 * Turns a packet kind byte into log text: a table lookup for known kinds, otherwise a prefix plus
 * the byte's code point in UTF-8.
 */
#include "wire/header.h"

namespace bm {

std::string UsageToString(uint8_t u) {
  // Indexed by the Usage value, so entries must keep the enum's order without gaps.
  static const char* const kNames[] = {
      "MessageInitiationType",
      "MessageResponseType",
      "MessageCookieReplyType",
      "MessageTransportType",
      "NormalPacket",
      "Register",
      "ServerUpdate",
      "PingPacket",
      "PongPacket",
      "QueryPeer",
      "BroadcastPeer",
  };
  if (u < sizeof(kNames) / sizeof(kNames[0])) return kNames[u];
  std::string out = "Unknown:";
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else {
    // Code points 0x80 to 0xFF need two bytes: 200 gives 0xC3 (top two bits), then 0x88 (low six).
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

}  // namespace bm
