/*
 * Checks the text from DissectFrame on frames assembled by hand from small header builders. The
 * first test compares the full output for the sample frames, the second cuts or alters some of
 * them and looks mainly at the last line, and the third runs over their prefixes, random mutations
 * and random bytes. Apart from one call with a null pointer, frames go through Dissect, which
 * copies them first.
 */
#include "engine/dissect.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bm {
namespace {

using Frame = std::vector<uint8_t>;

// Joins the parts in order and works out no lengths, so the sizes passed to the header builders
// must match the parts that follow.
Frame Cat(std::initializer_list<Frame> parts) {
  Frame out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The type goes in high byte first. A value below 0x0600 is read as an 802.3 length, which kLlc
// uses.
Frame Eth(uint16_t type) {
  return {0xff,
          0xff,
          0xff,
          0xff,
          0xff,
          0xff,
          0x02,
          0,
          0,
          0,
          0,
          0x01,
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type)};
}

// A header without options. The checksum stays zero because the dissector does not verify it. The
// default frag sets DF, and the id bytes 0x12 0x34 print as 4660.
Frame Ipv4Header(uint8_t proto, uint16_t payload_len, uint16_t frag = 0x4000) {
  const uint16_t total = 20 + payload_len;
  return {0x45,
          0,
          static_cast<uint8_t>(total >> 8),
          static_cast<uint8_t>(total),
          0x12,
          0x34,
          static_cast<uint8_t>(frag >> 8),
          static_cast<uint8_t>(frag),
          64,
          proto,
          0,
          0,
          10,
          0,
          0,
          1,
          10,
          0,
          0,
          2};
}

Frame Ipv6Header(uint8_t next, uint16_t payload_len) {
  Frame h = {
      0x60, 0,  0, 0, static_cast<uint8_t>(payload_len >> 8), static_cast<uint8_t>(payload_len),
      next, 255};
  Frame src(16, 0), dst(16, 0);
  src[0] = 0xfe, src[1] = 0x80, src[15] = 1;
  dst[0] = 0xff, dst[1] = 0x02, dst[11] = 1, dst[12] = 0xff, dst[15] = 2;
  return Cat({h, src, dst});
}

const Frame kArpRequest = Cat({Eth(0x0806), {0,  1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0,  0, 0, 0x01,
                                             10, 0, 0, 1, 0, 0, 0, 0, 0,    0, 10, 0, 0, 2}});
const Frame kTcpSyn =
    Cat({Eth(0x0800), Ipv4Header(6, 20), {0x30, 0x39, 0,    80,   0,    0,    0, 1, 0, 0,
                                          0,    0,    0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0}});
const Frame kUdp = Cat(
    {Eth(0x0800), Ipv4Header(17, 12), {0x13, 0x88, 0x00, 0x35, 0, 12, 0, 0}, {'d', 'a', 't', 'a'}});
const Frame kPing = Cat({Eth(0x0800), Ipv4Header(1, 8), {8, 0, 0, 0, 0, 7, 0, 1}});
// The ICMPv6 part is exactly 24 bytes, the least that prints a target, so losing one byte changes
// the output.
const Frame kNeighborSolicitation =
    Cat({Eth(0x86DD), Ipv6Header(58, 24), {135, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0x80, 0, 0,
                                           0,   0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 2}});
// The 16 payload bytes are an 8-byte extension header, whose first byte names UDP as next, and a
// bare UDP header.
const Frame kHopByHopUdp =
    Cat({Eth(0x86DD), Ipv6Header(0, 16), {17, 0, 5, 2, 0, 0, 1, 0}, {0, 1, 0, 2, 0, 8, 0, 0}});
const Frame kVlanUdp =
    Cat({Eth(0x8100), {0x20, 0x64, 0x08, 0x00}, Ipv4Header(17, 8), {0, 1, 0, 2, 0, 8, 0, 0}});
// 0x00B9 is 185 units of 8 bytes, offset 1480, with DF and MF clear. The 0xAA bytes would print as
// a UDP header if the offset were ignored.
const Frame kLaterFragment = Cat({Eth(0x0800), Ipv4Header(17, 8, 0x00B9), Frame(8, 0xAA)});
// The length field says 38 but 5 bytes follow; the expected payload of 5 shows that the bytes
// present are counted.
const Frame kLlc = Cat({Eth(0x0026), {0x42, 0x42, 0x03, 0, 0}});

// Dissects from an exactly sized heap copy, so any read past the end is
// caught by the address sanitizer builds.
std::string Dissect(const Frame& f) {
  // An array of size 0 still has a non-null pointer, so an empty frame tests the length check and
  // not the null case.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[f.size()]);
  std::copy(f.begin(), f.end(), copy.get());
  return DissectFrame(copy.get(), f.size());
}

TEST(DissectTest, SampleFrames) {
  struct Case {
    const char* name;
    const Frame* frame;
    std::string want;
  };
  // Whole texts are compared, so a changed format string in the dissector needs the same change
  // here.
  const Case cases[] = {
      {"arp", &kArpRequest,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=ARP(0x0806) len=42\n"
       "ARP request who-has 10.0.0.2 tell 10.0.0.1 (sender 02:00:00:00:00:01)\n"},
      {"tcp", &kTcpSyn,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv4(0x0800) len=54\n"
       "IPv4 src=10.0.0.1 dst=10.0.0.2 proto=TCP(6) ttl=64 len=40 id=4660 DF\n"
       "TCP sport=12345 dport=80 seq=1 ack=0 flags=[SYN] win=65535\n"},
      {"udp", &kUdp,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv4(0x0800) len=46\n"
       "IPv4 src=10.0.0.1 dst=10.0.0.2 proto=UDP(17) ttl=64 len=32 id=4660 DF\n"
       "UDP sport=5000 dport=53 len=12\n"
       "Payload 4 bytes\n"},
      {"ping", &kPing,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv4(0x0800) len=42\n"
       "IPv4 src=10.0.0.1 dst=10.0.0.2 proto=ICMP(1) ttl=64 len=28 id=4660 DF\n"
       "ICMP echo-request id=7 seq=1\n"},
      {"ns", &kNeighborSolicitation,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv6(0x86dd) len=78\n"
       "IPv6 src=fe80::1 dst=ff02::1:ff00:2 next=ICMPv6(58) hlim=255 payload=24\n"
       "ICMPv6 neighbor-solicitation target=fe80::2\n"},
      {"hop-by-hop", &kHopByHopUdp,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv6(0x86dd) len=70\n"
       "IPv6 src=fe80::1 dst=ff02::1:ff00:2 next=HopByHop(0) hlim=255 payload=16\n"
       "IPv6 extension HopByHop(0) len=8 next=UDP(17)\n"
       "UDP sport=1 dport=2 len=8\n"},
      {"vlan", &kVlanUdp,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=802.1Q(0x8100) len=46\n"
       "VLAN id=100 pcp=1 type=IPv4(0x0800)\n"
       "IPv4 src=10.0.0.1 dst=10.0.0.2 proto=UDP(17) ttl=64 len=28 id=4660 DF\n"
       "UDP sport=1 dport=2 len=8\n"},
      {"later fragment", &kLaterFragment,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 type=IPv4(0x0800) len=42\n"
       "IPv4 src=10.0.0.1 dst=10.0.0.2 proto=UDP(17) ttl=64 len=28 id=4660 frag-offset=1480\n"
       "Payload 8 bytes\n"},
      {"802.3", &kLlc,
       "Ethernet dst=ff:ff:ff:ff:ff:ff src=02:00:00:00:00:01 802.3 length=38\n"
       "Payload 5 bytes\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dissect(*c.frame), c.want) << c.name;
}

TEST(DissectTest, TruncatedAndInconsistentFrames) {
  struct Case {
    const char* name;
    Frame frame;
    std::string want_last_line;
  };
  Frame bad_ihl = kTcpSyn;
  bad_ihl[14] = 0x43;  // header length 12
  Frame long_total = kUdp;
  // This is the low byte of the total length: 200 less the 20-byte header claims 180 bytes where
  // 12 are left.
  long_total[17] = 200;  // claims more than the frame holds
  Frame bad_tcp_offset = kTcpSyn;
  bad_tcp_offset[14 + 20 + 12] = 0xF0;  // 60-byte TCP header in a 20-byte segment
  // Only the last line is listed, since outer layers print before the failing one. The shortened
  // neighbour solicitation keeps 23 of its 24 bytes, so it falls back to the general ICMPv6 line,
  // which takes 4 bytes as header and leaves 19.
  const Case cases[] = {
      {"empty", {}, "Ethernet truncated (0 bytes, header needs 14)"},
      {"short ethernet", Frame(kTcpSyn.begin(), kTcpSyn.begin() + 13),
       "Ethernet truncated (13 bytes, header needs 14)"},
      {"short ipv4", Frame(kTcpSyn.begin(), kTcpSyn.begin() + 30),
       "IPv4 truncated (16 bytes, header needs 20)"},
      {"short tcp", Frame(kTcpSyn.begin(), kTcpSyn.begin() + 50),
       "TCP truncated (16 bytes, header needs 20)"},
      {"short ns", Frame(kNeighborSolicitation.begin(), kNeighborSolicitation.end() - 1),
       "Payload 19 bytes"},
      {"short arp", Frame(kArpRequest.begin(), kArpRequest.begin() + 30),
       "ARP truncated (16 bytes, header needs 28)"},
      {"bad ihl", bad_ihl, "IPv4 bad header length 12"},
      {"long total", long_total, "Payload 4 bytes"},
      {"bad tcp offset", bad_tcp_offset, "TCP options truncated (20 bytes, header needs 60)"},
      {"short vlan", Frame(kVlanUdp.begin(), kVlanUdp.begin() + 16),
       "VLAN truncated (2 bytes, header needs 4)"},
  };
  for (const auto& c : cases) {
    std::string text = Dissect(c.frame);
    ASSERT_FALSE(text.empty()) << c.name;
    ASSERT_EQ(text.back(), '\n') << c.name;
    // Without this, rfind would stop at the final newline and last would be empty.
    text.pop_back();
    const std::string last =
        text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    EXPECT_EQ(last, c.want_last_line) << c.name << "\n" << text;
  }
  EXPECT_NE(Dissect(long_total).find("IPv4 payload truncated (12 of 180 bytes)"),
            std::string::npos);
  EXPECT_NE(Dissect(Frame(kNeighborSolicitation.begin(), kNeighborSolicitation.end() - 1))
                .find("ICMPv6 neighbor-solicitation type=135 code=0\n"),
            std::string::npos);
  // Called directly, as Dissect cannot pass a null pointer.
  EXPECT_EQ(DissectFrame(nullptr, 100), "Ethernet truncated (0 bytes, header needs 14)\n");
}

// Every prefix of every sample, and random mutations of them, must dissect
// without reading out of bounds and give well-formed text.
TEST(DissectTest, PrefixesAndMutationsNeverOverread) {
  const Frame* samples[] = {
      &kArpRequest,  &kTcpSyn,  &kUdp,           &kPing, &kNeighborSolicitation,
      &kHopByHopUdp, &kVlanUdp, &kLaterFragment, &kLlc};
  // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Frame* s : samples) {
    for (size_t n = 0; n <= s->size(); n++) {
      const std::string text = Dissect(Frame(s->begin(), s->begin() + n));
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.back(), '\n');
    }
    for (int i = 0; i < 2000; i++) {
      Frame f = *s;
      const int flips = 1 + rng() % 4;
      // The XOR value is 1 to 255, so each step changes its byte, though two steps on one byte may
      // cancel out.
      for (int k = 0; k < flips; k++) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      // Cut only after the flips, which take an index modulo f.size() and so need a frame that is
      // not empty. The new length runs from 0 to the full size.
      f.resize(rng() % (f.size() + 1));
      const std::string text = Dissect(f);
      ASSERT_FALSE(text.empty());
    }
  }
  for (int i = 0; i < 2000; i++) {
    Frame f(rng() % 120);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    // Random types would seldom reach the IP decoders, so a third of the frames become IPv6 and
    // the rest IPv4. The comma puts both assignments under the size check.
    if (f.size() > 13) f[12] = (i % 3 == 0) ? 0x86 : 0x08, f[13] = (i % 3 == 0) ? 0xDD : 0x00;
    ASSERT_FALSE(Dissect(f).empty());
  }
}

}  // namespace
}  // namespace bm
