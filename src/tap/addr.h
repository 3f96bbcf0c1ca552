// Deriving the interface's MAC and IP addresses from the node ID.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace bm::tap {

// Six bytes; text form "02:00:00:00:01:02" (lower-case hexadecimal).
struct MacAddress {
  std::array<uint8_t, 6> b{};

  std::string ToString() const;
  bool IsGroup() const { return (b[0] & 1) != 0; }
  bool operator==(const MacAddress&) const = default;
};

// Parses a MAC prefix such as "02:00" or "02:00:aa:bb" into its bytes.
// 2 to 6 hexadecimal parts separated by ":"; each part is read as a signed
// 16-bit hexadecimal number and its low byte kept.
Result<std::vector<uint8_t>> PrefixStr2Prefix(const std::string& prefix);

// The node's MAC address: the node ID big-endian in bytes 2..5, overlaid by
// the prefix bytes.  Fails for malformed prefixes and group addresses.
Result<MacAddress> GetMacAddr(const std::string& prefix, uint32_t node_id);

// An address derived from a network and the node ID.
struct DerivedIP {
  std::array<uint8_t, 16> addr{};  // big-endian; IPv4 in the last 4 bytes
  std::vector<uint8_t> mask;       // 4 bytes for IPv4, 16 for IPv6
  int PrefixLen() const;           // number of leading one bits of mask
};

// network address + node ID, for `version` 4 or 6.  Node 0 takes the highest
// usable address when the network has more than two addresses; a /32 (/128)
// network yields itself for every node.  Error texts are those operators see:
// "Not a valid IPv4 CIDR: ...", "The CIDR ... can only contain ... IPs. ...".
Result<DerivedIP> GetIP(int version, const std::string& cidr, uint32_t node_id);

// Text of the address part of a DerivedIP (dotted quad for version 4).
std::string IPToString(int version, const std::array<uint8_t, 16>& addr);

}  // namespace bm::tap
