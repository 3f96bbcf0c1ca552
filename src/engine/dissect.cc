/*
 * Turns the bytes of an Ethernet frame into text by walking inward one layer at a time.
 * DissectFrame reads the Ethernet header and up to two VLAN tags, then hands the rest to the ARP,
 * IPv4 or IPv6 decoder; the IP decoders cut it to the length their header claims and go on to
 * Transport. Decoders take a Bytes view of what is left and append lines to one shared Out. Each
 * checks the size before reading fixed offsets, and stops after reporting a bad or short header.
 */
#include "engine/dissect.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

namespace bm {
namespace {

// A bounds-checked view of the bytes left to decode.
struct Bytes {
  const uint8_t* p;
  size_t n;

  // U8, U16 and U32 do not compare off with n, so a decoder must test n first. From and Prefix do
  // clamp.
  uint8_t U8(size_t off) const { return p[off]; }
  uint16_t U16(size_t off) const { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }
  uint32_t U32(size_t off) const {
    return static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
           static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3];
  }
  // An offset past the end gives an empty view; without the test, n - off would wrap to a huge
  // size.
  Bytes From(size_t off) const { return off >= n ? Bytes{p + n, 0} : Bytes{p + off, n - off}; }
  Bytes Prefix(size_t len) const { return len >= n ? *this : Bytes{p, len}; }
};

class Out {
 public:
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int w = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a line over 511 characters is
    // cut to what buf holds. On an error only the newline is added.
    if (w > 0) text_.append(buf, static_cast<size_t>(w) < sizeof(buf) ? w : sizeof(buf) - 1);
    text_.push_back('\n');
  }
  // Moves the text out, so call it once, when the dissection is done.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string Mac(const uint8_t* m) {
  char buf[18];
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

std::string Ip4(const uint8_t* a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a, buf, sizeof(buf)) ? buf : "?";
}

std::string Ip6(const uint8_t* a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, buf, sizeof(buf)) ? buf : "?";
}

// A label for the output only: MPLS has a name here but is still shown as plain payload.
const char* EtherTypeName(uint16_t t) {
  switch (t) {
    case 0x0800:
      return "IPv4";
    case 0x0806:
      return "ARP";
    case 0x86DD:
      return "IPv6";
    case 0x8100:
      return "802.1Q";
    case 0x88A8:
      return "802.1ad";
    case 0x8035:
      return "RARP";
    case 0x88CC:
      return "LLDP";
    case 0x8847:
      return "MPLS";
    case 0x8863:
      return "PPPoE-discovery";
    case 0x8864:
      return "PPPoE-session";
    default:
      return "unknown";
  }
}

const char* IpProtoName(uint8_t p) {
  switch (p) {
    case 0:
      return "HopByHop";
    case 1:
      return "ICMP";
    case 2:
      return "IGMP";
    case 4:
      return "IPIP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 41:
      return "IPv6";
    case 43:
      return "Routing";
    case 44:
      return "Fragment";
    case 47:
      return "GRE";
    case 50:
      return "ESP";
    case 51:
      return "AH";
    case 58:
      return "ICMPv6";
    case 59:
      return "NoNext";
    case 60:
      return "DestOpts";
    case 132:
      return "SCTP";
    default:
      return "unknown";
  }
}

// Prints nothing when no bytes are left, so a bare SYN ends with its TCP line.
void Payload(Out& out, Bytes b) {
  if (b.n > 0) out.Line("Payload %zu bytes", b.n);
}

void Truncated(Out& out, const char* layer, size_t have, size_t need) {
  out.Line("%s truncated (%zu bytes, header needs %zu)", layer, have, need);
}

void Tcp(Out& out, Bytes b) {
  if (b.n < 20) return Truncated(out, "TCP", b.n, 20);
  // The high four bits count 32-bit words: 0x50 gives 20 bytes and 0xF0 gives 60.
  const size_t hlen = static_cast<size_t>(b.U8(12) >> 4) * 4;
  const uint8_t fl = b.U8(13);
  std::string flags;
  // Indexed by bit number, lowest bit first, so 0x12 prints as SYN,ACK.
  const char* names[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG", "ECE", "CWR"};
  for (int i = 0; i < 8; i++) {
    if (fl & (1 << i)) {
      if (!flags.empty()) flags += ",";
      flags += names[i];
    }
  }
  out.Line("TCP sport=%u dport=%u seq=%u ack=%u flags=[%s] win=%u", b.U16(0), b.U16(2), b.U32(4),
           b.U32(8), flags.c_str(), b.U16(14));
  if (hlen < 20) return out.Line("TCP bad header length %zu", hlen);
  if (hlen > b.n) return Truncated(out, "TCP options", b.n, hlen);
  Payload(out, b.From(hlen));
}

void Udp(Out& out, Bytes b) {
  if (b.n < 8) return Truncated(out, "UDP", b.n, 8);
  out.Line("UDP sport=%u dport=%u len=%u", b.U16(0), b.U16(2), b.U16(4));
  Payload(out, b.From(8));
}

void Icmp4(Out& out, Bytes b) {
  if (b.n < 4) return Truncated(out, "ICMP", b.n, 4);
  const uint8_t type = b.U8(0), code = b.U8(1);
  const char* name = "";
  switch (type) {
    case 0:
      name = " echo-reply";
      break;
    case 3:
      name = " destination-unreachable";
      break;
    case 5:
      name = " redirect";
      break;
    case 8:
      name = " echo-request";
      break;
    case 11:
      name = " time-exceeded";
      break;
  }
  // Only the echo types carry an id and sequence number in bytes 4 to 7. An echo shorter than 8
  // bytes gets the type and code line instead.
  if ((type == 0 || type == 8) && b.n >= 8) {
    out.Line("ICMP%s id=%u seq=%u", name, b.U16(4), b.U16(6));
    return Payload(out, b.From(8));
  }
  out.Line("ICMP%s type=%u code=%u", name, type, code);
  Payload(out, b.From(4));
}

void Icmp6(Out& out, Bytes b) {
  if (b.n < 4) return Truncated(out, "ICMPv6", b.n, 4);
  const uint8_t type = b.U8(0), code = b.U8(1);
  switch (type) {
    case 128:
    case 129:
      // Too short for the detailed line: break leaves this switch, and the general line at the end
      // reports type and code. Types 135 and 136 get a name there, 128 and 129 do not.
      if (b.n < 8) break;
      out.Line("ICMPv6 %s id=%u seq=%u", type == 128 ? "echo-request" : "echo-reply", b.U16(4),
               b.U16(6));
      return Payload(out, b.From(8));
    case 135:
    case 136:
      if (b.n < 24) break;
      out.Line("ICMPv6 %s target=%s",
               type == 135 ? "neighbor-solicitation" : "neighbor-advertisement",
               Ip6(b.p + 8).c_str());
      return Payload(out, b.From(24));
  }
  const char* name = "";
  switch (type) {
    case 1:
      name = " destination-unreachable";
      break;
    case 2:
      name = " packet-too-big";
      break;
    case 3:
      name = " time-exceeded";
      break;
    case 133:
      name = " router-solicitation";
      break;
    case 134:
      name = " router-advertisement";
      break;
    case 135:
      name = " neighbor-solicitation";
      break;
    case 136:
      name = " neighbor-advertisement";
      break;
    case 143:
      name = " mld2-report";
      break;
  }
  out.Line("ICMPv6%s type=%u code=%u", name, type, code);
  Payload(out, b.From(4));
}

void Transport(Out& out, uint8_t proto, Bytes b) {
  switch (proto) {
    case 1:
      return Icmp4(out, b);
    case 6:
      return Tcp(out, b);
    case 17:
      return Udp(out, b);
    case 58:
      return Icmp6(out, b);
    default:
      return Payload(out, b);
  }
}

// The bytes the IP header claims, or what is there if fewer; notes a short frame.
Bytes IpPayload(Out& out, const char* layer, Bytes after_header, size_t claimed) {
  if (claimed > after_header.n) {
    out.Line("%s payload truncated (%zu of %zu bytes)", layer, after_header.n, claimed);
    return after_header;
  }
  // Leaves out bytes after the packet, such as Ethernet padding. With a total length of 28 in 46
  // bytes of Ethernet payload, 8 bytes remain here and not 26.
  return after_header.Prefix(claimed);
}

void Ipv4(Out& out, Bytes b) {
  if (b.n < 20) return Truncated(out, "IPv4", b.n, 20);
  const unsigned version = b.U8(0) >> 4;
  const size_t ihl = static_cast<size_t>(b.U8(0) & 0x0F) * 4;
  const uint16_t total = b.U16(2), frag = b.U16(6);
  const uint8_t proto = b.U8(9);
  // The low 13 bits count units of 8 bytes: 0x00B9 is 185, an offset of 1480.
  const unsigned offset = (frag & 0x1FFF) * 8u;
  out.Line("IPv4 src=%s dst=%s proto=%s(%u) ttl=%u len=%u id=%u%s%s%s", Ip4(b.p + 12).c_str(),
           Ip4(b.p + 16).c_str(), IpProtoName(proto), proto, b.U8(8), total, b.U16(4),
           (frag & 0x4000) ? " DF" : "", (frag & 0x2000) ? " MF" : "",
           offset ? (" frag-offset=" + std::to_string(offset)).c_str() : "");
  if (version != 4) return out.Line("IPv4 bad version %u", version);
  // Refusing an ihl above total keeps the unsigned total - ihl below from wrapping.
  if (ihl < 20 || ihl > total) return out.Line("IPv4 bad header length %zu", ihl);
  if (ihl > b.n) return Truncated(out, "IPv4 options", b.n, ihl);
  Bytes payload = IpPayload(out, "IPv4", b.From(ihl), total - ihl);
  if (offset != 0) return Payload(out, payload);  // a later fragment has no transport header
  Transport(out, proto, payload);
}

void Ipv6(Out& out, Bytes b) {
  if (b.n < 40) return Truncated(out, "IPv6", b.n, 40);
  const unsigned version = b.U8(0) >> 4;
  uint8_t next = b.U8(6);
  out.Line("IPv6 src=%s dst=%s next=%s(%u) hlim=%u payload=%u", Ip6(b.p + 8).c_str(),
           Ip6(b.p + 24).c_str(), IpProtoName(next), next, b.U8(7), b.U16(4));
  if (version != 6) return out.Line("IPv6 bad version %u", version);
  // The payload length leaves out the fixed 40 bytes but covers extension headers, so the cut is
  // made before walking them.
  Bytes rest = IpPayload(out, "IPv6", b.From(40), b.U16(4));
  // Walk a bounded number of extension headers.
  for (int i = 0; i < 8; i++) {
    size_t len;
    bool later_fragment = false;
    switch (next) {
      case 0:
      case 43:
      case 60:
        if (rest.n < 2) return Truncated(out, IpProtoName(next), rest.n, 2);
        // The length byte counts 8-byte units after the first one: 0 means 8 bytes, 1 means 16.
        len = (static_cast<size_t>(rest.U8(1)) + 1) * 8;
        break;
      case 44:
        if (rest.n < 8) return Truncated(out, "Fragment", rest.n, 8);
        len = 8;
        // The offset sits in the upper 13 bits. The mask leaves out the low three, which include
        // the more-fragments flag, so a first fragment still goes on to its transport header.
        later_fragment = (rest.U16(2) & 0xFFF8) != 0;
        break;
      case 51:
        if (rest.n < 2) return Truncated(out, "AH", rest.n, 2);
        // AH counts 4-byte units less two, so a value of 4 means 24 bytes.
        len = (static_cast<size_t>(rest.U8(1)) + 2) * 4;
        break;
      default:
        return Transport(out, next, rest);
    }
    // len is at least 8 in every case, so passing this test also means byte 0 can be read and the
    // walk moves forward.
    if (len > rest.n) return Truncated(out, IpProtoName(next), rest.n, len);
    const uint8_t following = rest.U8(0);
    out.Line("IPv6 extension %s(%u) len=%zu next=%s(%u)", IpProtoName(next), next, len,
             IpProtoName(following), following);
    next = following;
    rest = rest.From(len);
    if (later_fragment) return Payload(out, rest);
  }
  // Reached once eight extension headers have been read; whatever follows the eighth is not
  // decoded.
  out.Line("IPv6 too many extension headers");
}

void Arp(Out& out, Bytes b) {
  if (b.n < 8) return Truncated(out, "ARP", b.n, 8);
  const uint16_t htype = b.U16(0), ptype = b.U16(2), op = b.U16(6);
  const uint8_t hlen = b.U8(4), plen = b.U8(5);
  // The offsets below hold for Ethernet with IPv4 only: 8 fixed bytes, then 6 + 4 for the sender
  // and 6 + 4 for the target, 28 in all. Other combinations print the fixed fields alone.
  if (htype == 1 && ptype == 0x0800 && hlen == 6 && plen == 4) {
    if (b.n < 28) return Truncated(out, "ARP", b.n, 28);
    const std::string sha = Mac(b.p + 8), spa = Ip4(b.p + 14), tha = Mac(b.p + 18),
                      tpa = Ip4(b.p + 24);
    if (op == 1) {
      out.Line("ARP request who-has %s tell %s (sender %s)", tpa.c_str(), spa.c_str(), sha.c_str());
    } else if (op == 2) {
      out.Line("ARP reply %s is-at %s (to %s %s)", spa.c_str(), sha.c_str(), tpa.c_str(),
               tha.c_str());
    } else {
      out.Line("ARP op=%u sender=%s %s target=%s %s", op, sha.c_str(), spa.c_str(), tha.c_str(),
               tpa.c_str());
    }
    return;
  }
  out.Line("ARP op=%u htype=%u ptype=0x%04x hlen=%u plen=%u", op, htype, ptype, hlen, plen);
}

}  // namespace

std::string DissectFrame(const uint8_t* frame, size_t len) {
  Out out;
  // A null frame counts as empty, whatever len says.
  Bytes b{frame, frame ? len : 0};
  if (b.n < 14) {
    Truncated(out, "Ethernet", b.n, 14);
    return out.Take();
  }
  uint16_t type = b.U16(12);
  if (type < 0x0600) {  // 802.3 length field, LLC follows
    out.Line("Ethernet dst=%s src=%s 802.3 length=%u", Mac(b.p).c_str(), Mac(b.p + 6).c_str(),
             type);
    Payload(out, b.From(14));
    return out.Take();
  }
  out.Line("Ethernet dst=%s src=%s type=%s(0x%04x) len=%zu", Mac(b.p).c_str(), Mac(b.p + 6).c_str(),
           EtherTypeName(type), type, b.n);
  Bytes rest = b.From(14);
  // Each tag replaces type with the inner one, which steers both this loop and the switch after
  // it. A third tag is not decoded and counts as payload.
  for (int tags = 0; (type == 0x8100 || type == 0x88A8) && tags < 2; tags++) {
    if (rest.n < 4) {
      Truncated(out, "VLAN", rest.n, 4);
      return out.Take();
    }
    // The low 12 bits are the VLAN ID and the top three the priority: 0x2064 is VLAN 100 with
    // priority 1.
    const uint16_t tci = rest.U16(0);
    type = rest.U16(2);
    out.Line("VLAN id=%u pcp=%u type=%s(0x%04x)", tci & 0x0FFF, tci >> 13, EtherTypeName(type),
             type);
    rest = rest.From(4);
  }
  switch (type) {
    case 0x0800:
      Ipv4(out, rest);
      break;
    case 0x86DD:
      Ipv6(out, rest);
      break;
    case 0x0806:
      Arp(out, rest);
      break;
    default:
      Payload(out, rest);
  }
  return out.Take();
}

}  // namespace bm
