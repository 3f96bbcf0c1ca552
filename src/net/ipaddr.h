// Small helpers for IP address bytes and their text forms.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace bm::net {

std::array<uint8_t, 16> ToArray16(const in6_addr& a);
// ::ffff:a.b.c.d
std::array<uint8_t, 16> Mapped16(const in_addr& a);
bool IsV4Mapped(const std::array<uint8_t, 16>& a);

std::string FormatIP4(const in_addr& a);
std::string FormatIP6(const in6_addr& a);
// IPv4-mapped addresses print as dotted quads.
std::string FormatIP16(const std::array<uint8_t, 16>& a);

// "host:port", with square brackets around hosts containing ":".
std::string JoinHostPort(const std::string& host, uint16_t port);

// A literal IPv4 or IPv6 address (no scope) as 16 bytes (IPv4 mapped).
std::optional<std::array<uint8_t, 16>> ParseIPLiteral(const std::string& text);

// A decimal port or a UDP service name.
std::optional<uint16_t> ParsePort(const std::string& text);

}  // namespace bm::net
