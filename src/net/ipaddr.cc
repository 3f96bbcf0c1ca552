/*
 * Converts addresses between socket structures, a common 16-byte array and text, and parses ports.
 * IPv4 travels inside the array in its mapped form, which lets callers handle one type and recover
 * the family with IsV4Mapped. The functions keep no state of their own.
 */
#include "net/ipaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace bm::net {

std::array<uint8_t, 16> ToArray16(const in6_addr& a) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &a, 16);
  return out;
}

std::array<uint8_t, 16> Mapped16(const in_addr& a) {
  std::array<uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; i++)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

std::string FormatIP4(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

std::string FormatIP6(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  return buf;
}

std::string FormatIP16(const std::array<uint8_t, 16>& a) {
  if (IsV4Mapped(a)) {
    in_addr v4;
    std::memcpy(&v4, a.data() + 12, 4);
    return FormatIP4(v4);
  }
  in6_addr v6;
  std::memcpy(&v6, a.data(), 16);
  return FormatIP6(v6);
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<std::array<uint8_t, 16>> ParseIPLiteral(const std::string& text) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return Mapped16(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ToArray16(v6);
  return std::nullopt;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool digits = true;
  for (char c : text)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    // Six or more digits are refused before conversion, which also keeps stoul from throwing on
    // overflow; "65536" passes here and fails the range check below.
    if (text.size() > 5) return std::nullopt;
    unsigned long v = std::stoul(text);
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  // An unknown service can return 0 with a null result, so both are tested. The port found is in
  // network byte order.
  if (getservbyname_r(text.c_str(), "udp", &se, buf, sizeof(buf), &res) == 0 && res != nullptr)
    return ntohs(static_cast<uint16_t>(res->s_port));
  return std::nullopt;
}

}  // namespace bm::net
