/*
 * Derives an interface's MAC and IP addresses from a node ID and configured text. For the MAC, the
 * prefix is split at colons, each part is parsed as hexadecimal, and the bytes are laid over the
 * node ID. For the IP, the CIDR text is parsed into a 16-byte buffer and masked, and the node ID
 * is added to the network address as a 128-bit number. The functions share no state, and bad input
 * comes back as an error Status.
 */
#include "tap/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bm::tap {

namespace {

using u128 = unsigned __int128;

// strconv.ParseInt(text, 16, 16) with its error texts, so operators see the
// same message whatever produced the prefix.
Result<int> ParseHexInt16(const std::string& text) {
  auto err = [&](const char* why) {
    return Status::Invalid(StrFormat("strconv.ParseInt: parsing \"%s\": %s", text.c_str(), why));
  };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    i++;
  }
  if (i == text.size()) return err("invalid syntax");
  long v = 0;
  bool overflow = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return err("invalid syntax");
    if (!overflow) {
      v = v * 16 + d;
      // Once set, the flag stops the accumulation, so a long string cannot overflow v. The loop
      // still runs on, so a bad digit further along gives "invalid syntax" rather than a range
      // error.
      if (v > 0x10000) overflow = true;
    }
  }
  if (neg) v = -v;
  // The range is asymmetric: "-8000" is accepted as -32768, while "8000" is 32768 and refused.
  if (overflow || v > 32767 || v < -32768) return err("value out of range");
  return static_cast<int>(v);
}

}  // namespace

std::string MacAddress::ToString() const {
  return StrFormat("%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

Result<std::vector<uint8_t>> PrefixStr2Prefix(const std::string& prefix) {
  std::string lower = prefix;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  // Parse errors quote the lowered text, the part-count error the original.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = lower.find(':', start);
    parts.push_back(
        lower.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    // Text after the last colon always forms a part, even an empty one: "02:" gives "02" and "",
    // passes the count check and then fails to parse.
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 6)
    return Status::Invalid("Macaddr prefix length must between 2 and 6, " + prefix + " is " +
                           std::to_string(parts.size()));
  std::vector<uint8_t> out;
  for (const std::string& p : parts) {
    Result<int> v = ParseHexInt16(p);
    if (!v.ok()) return v.status();
    // Only the low byte survives: "1ff" becomes 0xff, and so does "-1".
    out.push_back(static_cast<uint8_t>(*v & 0xff));
  }
  return out;
}

Result<MacAddress> GetMacAddr(const std::string& prefix, uint32_t node_id) {
  Result<std::vector<uint8_t>> p = PrefixStr2Prefix(prefix);
  if (!p.ok()) return p.status();
  MacAddress m;
  // The ID goes in first so that the prefix wins where they overlap. Two parts leave all 32 ID
  // bits visible; a third hides the top byte, so IDs differing only there get the same address.
  m.b[2] = static_cast<uint8_t>(node_id >> 24);
  m.b[3] = static_cast<uint8_t>(node_id >> 16);
  m.b[4] = static_cast<uint8_t>(node_id >> 8);
  m.b[5] = static_cast<uint8_t>(node_id);
  for (size_t i = 0; i < p->size(); i++) m.b[i] = (*p)[i];
  // Tested after the overlay, because the group bit sits in byte 0, which comes from the prefix.
  if (m.IsGroup()) return Status::Invalid("ERROR: MAC address can only set to unicast address");
  return m;
}

int DerivedIP::PrefixLen() const {
  int n = 0;
  for (uint8_t byte : mask)
    for (int bit = 7; bit >= 0; bit--) {
      if (!(byte & (1 << bit))) return n;
      n++;
    }
  return n;
}

Result<DerivedIP> GetIP(int version, const std::string& cidr, uint32_t node_id) {
  const Status generic =
      Status::Invalid(StrFormat("Not a valid IPv%d CIDR: %s", version, cidr.c_str()));
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return generic;
  std::string addr_text = cidr.substr(0, slash);
  std::string len_text = cidr.substr(slash + 1);
  // At most three digits keeps the value at 999 or below, and refusing an empty string keeps
  // std::stoi from throwing.
  if (len_text.empty() || len_text.size() > 3) return generic;
  for (char c : len_text)
    if (c < '0' || c > '9') return generic;
  int plen = std::stoi(len_text);

  std::array<uint8_t, 16> ip{};
  int bits;
  bool is4;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, addr_text.c_str(), &v4) == 1) {
    // Dotted text is stored in IPv4-mapped form: marker bytes at 10 and 11, address in 12 to 15.
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    bits = 32;
    is4 = true;
  } else if (inet_pton(AF_INET6, addr_text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    bits = 128;
    // IPv4-mapped networks count as IPv4.
    is4 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
          ip[10] == 0xff && ip[11] == 0xff;
  } else {
    return generic;
  }
  if (plen > bits) return generic;
  if (version == 4 && (cidr.find(':') != std::string::npos || !is4))
    return Status::Invalid("Not a valid IPv4 CIDR: " + cidr);
  if (version == 6 && (cidr.find('.') != std::string::npos || is4))
    return Status::Invalid("Not a valid IPv6 CIDR: " + cidr);
  if (version != 4 && version != 6) return generic;

  // Network address and mask over the address's own width.
  DerivedIP out;
  const int width = version == 4 ? 4 : 16;
  const int skip = 16 - (bits / 8);  // 12 for dotted IPv4 text, else 0
  out.mask.assign(width, 0);
  u128 net = 0;
  for (int i = 0; i < bits / 8; i++) {
    // Number of mask bits that fall in byte i. For /20, bytes 0 and 1 keep 8, byte 2 keeps 4 (mask
    // 0xf0) and byte 3 keeps none.
    int keep = std::min(8, std::max(0, plen - 8 * i));
    uint8_t m = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    ip[skip + i] &= m;
    if (i >= bits / 8 - width) out.mask[i - (bits / 8 - width)] = m;
  }
  // Reads only the last `width` bytes, so the mapped marker stays out of the IPv4 sum.
  for (int i = 16 - width; i < 16; i++) net = (net << 8) | ip[i];
  if (bits == 128 && version == 4) {
    // unreachable: mapped text contains ':' and was refused above
    return generic;
  }

  const int h = bits - plen;
  // Without host bits the node ID is neither added nor checked against a limit.
  if (h == 0) {
    out.addr = {};
    for (int i = 0; i < width; i++) out.addr[16 - width + i] = ip[16 - width + i];
    return out;
  }
  // limit = 2^h, minus network and broadcast when that leaves room.  Node
  // IDs are 32-bit, so only h <= 32 can ever be exceeded.
  u128 limit = h >= 128 ? ~u128{0} : (u128{1} << h);
  u128 node = node_id;
  if (limit > 2) {
    limit -= (h >= 128 ? 1 : 2);  // 2^128 - 2 == ~0 - 1
    // For a /24 the limit is 256 - 2 = 254, so node 0 becomes host 254. Node 254 gets that same
    // address.
    if (node == 0) node = limit;
  }
  if (node > limit)
    return Status::Invalid(
        StrFormat("The CIDR %s can only contain %llu IPs. But your NodeID %u exceed it.",
                  cidr.c_str(), static_cast<unsigned long long>(limit), node_id));
  u128 sum = net + node;
  // Writes the lowest byte first. For IPv4, bytes 0 to 11 of the result stay zero, without the
  // mapped marker.
  for (int i = 15; i >= 16 - width; i--) {
    out.addr[i] = static_cast<uint8_t>(sum & 0xff);
    sum >>= 8;
  }
  return out;
}

std::string IPToString(int version, const std::array<uint8_t, 16>& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (version == 4) {
    inet_ntop(AF_INET, addr.data() + 12, buf, sizeof(buf));
  } else {
    // Any version other than 4 is formatted as IPv6.
    inet_ntop(AF_INET6, addr.data(), buf, sizeof(buf));
  }
  return buf;
}

}  // namespace bm::tap
