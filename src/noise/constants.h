// Sizes and limits of the secure channel.
//
// They live in namespace bm::noise so that the engine and the wire code can
// define their own spellings of the shared sizes without clashing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bm::noise {

// Packet kinds of the handshake messages (first byte of the datagram).
inline constexpr uint8_t MessageInitiationType = 0;
inline constexpr uint8_t MessageResponseType = 1;
inline constexpr uint8_t MessageCookieReplyType = 2;
inline constexpr uint8_t MessageTransportType = 3;

// Exact datagram sizes of the handshake messages.
inline constexpr size_t MessageInitiationSize = 145;
inline constexpr size_t MessageResponseSize = 89;
inline constexpr size_t MessageCookieReplySize = 61;

// Transport message layout: kind, TTL, receiver index (LE), counter (LE),
// then ciphertext and tag.
inline constexpr size_t MessageTransportOffsetReceiver = 2;
inline constexpr size_t MessageTransportOffsetCounter = 6;
inline constexpr size_t MessageTransportOffsetContent = 14;
inline constexpr size_t MessageTransportHeaderSize = 14;
inline constexpr size_t MessageKeepaliveSize = 30;  // header + empty payload + tag
inline constexpr size_t MaxMessageSize = 65535;
inline constexpr size_t MaxContentSize = MaxMessageSize - MessageKeepaliveSize;

// Session limits.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = ~uint64_t{0} - 8192;  // 2^64 - 8193
inline constexpr std::chrono::seconds RekeyAfterTime{120};
inline constexpr std::chrono::seconds RejectAfterTime{180};
inline constexpr std::chrono::seconds RekeyTimeout{5};
inline constexpr std::chrono::seconds KeepaliveTimeout{10};
// An initiator's keypair older than this triggers one rekey on receipt.
inline constexpr std::chrono::seconds ReceiveRekeyAfterTime =
    RejectAfterTime - KeepaliveTimeout - RekeyTimeout;  // 165 s

// An initiation from a peer that arrives this soon after our own to it
// counts as crossing it (see SetAsideCrossing).
inline constexpr std::chrono::seconds CrossingWindow{1};
// At most one initiation per peer is accepted in this interval.
inline constexpr std::chrono::milliseconds HandshakeInitationRate{20};
// Cookies and cookie secrets are valid this long.
inline constexpr std::chrono::seconds CookieRefreshTime{120};

}  // namespace bm::noise
