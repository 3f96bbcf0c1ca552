// The portable bind's endpoint: a plain UDP address, no pinned source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "net/endpoint.h"

namespace bm::net {

class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint() : Endpoint(EndpointKind::kStd) {}

  void ClearSrc() override {}
  std::array<uint8_t, 16> DstIP() const override;
  std::string DstToBytes() const override;
  std::string DstToString() const override;  // shows the zone when set
  std::array<uint8_t, 16> SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  bool IsV4() const override { return v4; }
  uint16_t DstPort() const override { return Port; }

  // IPv4 addresses are kept in the last four bytes with v4 set.
  std::array<uint8_t, 16> IP{};
  bool v4 = false;
  uint16_t Port = 0;
  std::string Zone;  // IPv6 scope name
};

// The pieces of an endpoint text, checked: a literal address (no host
// names), a port, and the IPv6 scope if any.  Shared by both binds.
struct ParsedUDPAddr {
  std::array<uint8_t, 16> ip{};  // IPv4 as IPv4-mapped
  bool v4 = false;
  uint16_t port = 0;
  std::string zone;
};
Result<ParsedUDPAddr> ParseUDPAddr(const std::string& text);

}  // namespace bm::net
