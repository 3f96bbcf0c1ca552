/*
 * Cuts large TCP and UDP frames into MTU-sized ones and joins TCP segments into large ones,
 * working directly on the frame bytes. For cutting, PlanSegments checks the frame against its
 * header and fixes offsets, payload size and count; WriteSegment then builds any one frame from
 * that plan. For joining, TcpCoalescer keeps a run in its buffer across Add calls until Take
 * patches the headers and empties it. Both directions share ParseLayout for the offsets and Sum,
 * Fold and PseudoSum for checksums.
 */
#include "tap/vnet_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tap/frame_fields.h"

namespace bm::tap {

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
// Position of the checksum field within the TCP and UDP headers. PlanSegments also requires these
// values as csum_offset.
constexpr size_t kTcpCsumOffset = 16;
constexpr size_t kUdpCsumOffset = 6;
constexpr size_t kMaxIpLen = 65535;

// Keeps just the low 16 bits, so counters wrap: an identification of 0xffff plus 1 is stored as 0.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// One's-complement sum of n bytes in host order (32-bit words into a 64-bit
// accumulator); Fold turns it into the 16-bit big-endian sum.  Regions
// summed into one accumulator must each start at an even offset of the
// checksummed data.
uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc) {
#if defined(__SSE2__)
  // Bulk: 32-bit words widened into four 64-bit lanes, two independent
  // accumulators, so long payloads do not wait on one carry chain.
  if (n >= 32) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    do {
      __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // Interleaving with zero gives each 32-bit word a 64-bit lane, so carries gather in the
      // upper half and are not lost.
      a = _mm_add_epi64(a, _mm_unpacklo_epi32(v0, zero));
      b = _mm_add_epi64(b, _mm_unpackhi_epi32(v0, zero));
      a = _mm_add_epi64(a, _mm_unpacklo_epi32(v1, zero));
      b = _mm_add_epi64(b, _mm_unpackhi_epi32(v1, zero));
      p += 32;
      n -= 32;
    } while (n >= 32);
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
    acc += lanes[0];
    acc += lanes[1];
  }
#endif
  // memcpy permits loads from unaligned addresses. Words are added in native byte order because a
  // one's-complement sum only comes out byte-swapped, which Fold undoes.
  while (n >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    acc += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
    p += 2;
    n -= 2;
  }
  if (n != 0) {
    // The odd last byte is the high byte of a zero-padded word.
    acc += std::endian::native == std::endian::little ? uint64_t{*p} : uint64_t{*p} << 8;
  }
  return acc;
}

// Adding the carries back can carry again, hence the loop. On a little-endian machine the bytes 45
// 00 00 1c load as 0x1c000045, fold to 0x1c45 and swap to 0x451c, which is 0x4500 + 0x001c.
uint16_t Fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto v = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little)
    v = static_cast<uint16_t>(v >> 8 | v << 8);
  return v;
}

// The value for a checksum field. Summing the data again with this field included then folds to
// 0xffff, which is the test TcpCoalescer::Add applies.
uint16_t Complement(uint64_t acc) { return static_cast<uint16_t>(~Fold(acc)); }

// The pseudo-header of a TCP/UDP checksum over the IP header at `ip`.
uint64_t PseudoSum(const uint8_t* ip, bool ipv6, uint8_t proto, uint32_t l4_len) {
  // IPv6 adds 32 address bytes, a 32-bit length and the protocol; IPv4 adds 8 address bytes, the
  // protocol and a 16-bit length. Each part has an even size, so the TCP or UDP sum can continue
  // in the same accumulator.
  if (ipv6) {
    uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, proto};
    Put32(tail, l4_len);
    return Sum(tail, sizeof(tail), Sum(ip + 8, 32, 0));
  }
  uint8_t tail[4] = {0, proto, 0, 0};
  Put16(tail + 2, l4_len);
  return Sum(tail, sizeof(tail), Sum(ip + 12, 8, 0));
}

// Where the headers of an IP frame are.
struct Layout {
  // Offsets count from the start of the Ethernet frame, so l4 - l3 is the IP header length and
  // payload - l4 the TCP or UDP header length.
  size_t l3 = 0, l4 = 0, payload = 0;
  bool ipv6 = false;
  uint8_t proto = 0;
};

// Finds the headers of an Ethernet frame carrying TCP or UDP over IPv4 or
// IPv6 whose IP length covers the frame exactly.  Returns nullptr or what
// is wrong.
const char* ParseLayout(std::span<const uint8_t> f, Layout* out) {
  const size_t n = f.size();
  const uint8_t* p = f.data();
  if (n < 14) return "frame shorter than an Ethernet header";
  Layout l;
  uint16_t type;
  l.l3 = EthernetPayload(f, &type);
  if (l.l3 == 0) return "frame shorter than a tagged Ethernet header";
  const uint8_t* ip = p + l.l3;
  if (type == kEtherIPv4) {
    if (n < l.l3 + 20 || ip[0] >> 4 != 4) return "bad IPv4 header";
    // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes, the minimum.
    size_t ihl = size_t{ip[0] & 15u} * 4;
    if (ihl < 20 || n < l.l3 + ihl) return "bad IPv4 header length";
    // Exact equality also refuses frames with trailing Ethernet padding; IpFrameLength gives the
    // length without it.
    if (l.l3 + Get16(ip + 2) != n) return "IP length disagrees with the frame";
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment, so
    // 0x4000 passes.
    if (Get16(ip + 6) & 0x3fff) return "IP fragment";
    l.proto = ip[9];
    l.l4 = l.l3 + ihl;
  } else if (type == kEtherIPv6) {
    if (n < l.l3 + 40 || ip[0] >> 4 != 6) return "bad IPv6 header";
    if (l.l3 + 40 + Get16(ip + 4) != n) return "IP length disagrees with the frame";
    l.ipv6 = true;
    l.proto = ip[6];
    l.l4 = l.l3 + 40;
  } else {
    return "not IPv4 or IPv6";
  }
  if (l.proto == kProtoTcp) {
    if (n < l.l4 + 20) return "frame shorter than its TCP header";
    size_t doff = static_cast<size_t>(p[l.l4 + 12] >> 4) * 4;
    if (doff < 20 || n < l.l4 + doff) return "bad TCP header length";
    l.payload = l.l4 + doff;
  } else if (l.proto == kProtoUdp) {
    if (n < l.l4 + 8) return "frame shorter than its UDP header";
    l.payload = l.l4 + 8;
  } else {
    // IPv6 packets with extension headers end here too, since their next-header byte names the
    // extension and not TCP or UDP.
    return "not TCP or UDP directly over IP";
  }
  *out = l;
  return nullptr;
}

// Passing this check also means csum_start lies within the frame, so the length subtraction in
// CompleteChecksum cannot wrap.
Status CheckCsumBounds(const VnetHdr& h, size_t n) {
  if (!(h.flags & kVnetNeedsCsum)) return Status::OK();
  if (size_t{h.csum_start} + h.csum_offset + 2 > n)
    return Status::Invalid("checksum position outside the frame");
  return Status::OK();
}

}  // namespace

Result<VnetHdr> ParseVnetHdr(std::span<const uint8_t> in) {
  if (in.size() < kVnetHdrLen) return Status::Invalid("virtio-net header too short");
  VnetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  h.hdr_len = GetLe16(&in[2]);
  h.gso_size = GetLe16(&in[4]);
  h.csum_start = GetLe16(&in[6]);
  h.csum_offset = GetLe16(&in[8]);
  if (h.flags & ~(kVnetNeedsCsum | kVnetDataValid))
    return Status::Invalid("unknown virtio-net header flags");
  // The ECN bit may accompany a type, so it is masked off first. UDP fragmentation is accepted as
  // a known type here and refused later by PlanSegments.
  switch (h.gso_type & ~kGsoEcn) {
    case kGsoNone:
    case kGsoTcpV4:
    case kGsoUdpFrag:
    case kGsoTcpV6:
    case kGsoUdpL4:
      break;
    default:
      return Status::Invalid("unknown virtio-net segmentation type");
  }
  return h;
}

void PutVnetHdr(const VnetHdr& h, std::span<uint8_t> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  PutLe16(&out[2], h.hdr_len);
  PutLe16(&out[4], h.gso_size);
  PutLe16(&out[6], h.csum_start);
  PutLe16(&out[8], h.csum_offset);
}

Status CompleteChecksum(const VnetHdr& h, std::span<uint8_t> frame) {
  if (!(h.flags & kVnetNeedsCsum)) return Status::OK();
  BM_RETURN_IF_ERROR(CheckCsumBounds(h, frame.size()));
  uint8_t* start = frame.data() + h.csum_start;
  uint16_t c = Complement(Sum(start, frame.size() - h.csum_start, 0));
  // As the kernel does: a zero result is sent as 0xffff, which UDP reads as
  // "checksummed" and TCP as the same value.
  Put16(start + h.csum_offset, c == 0 ? 0xffff : c);
  return Status::OK();
}

// Needs i < count, or the subtraction wraps. With frame_len 3054, payload 54 and seg_payload 1460,
// the 3000 data bytes give frames of 1514, 1514 and 134 bytes.
size_t GsoPlan::SegmentLen(size_t i) const {
  if ((hdr.gso_type & ~kGsoEcn) == kGsoNone) return frame_len;
  size_t left = frame_len - payload - i * seg_payload;
  return payload + std::min(left, seg_payload);
}

size_t IpFrameLength(std::span<const uint8_t> f) {
  const size_t n = f.size();
  const uint8_t* p = f.data();
  uint16_t type;
  const size_t l3 = EthernetPayload(f, &type);
  if (l3 == 0) return n;
  size_t len;
  if (type == kEtherIPv4 && n >= l3 + 20) {
    len = l3 + Get16(p + l3 + 2);
  } else if (type == kEtherIPv6 && n >= l3 + 40) {
    len = l3 + 40 + Get16(p + l3 + 4);
  } else {
    return n;
  }
  // A 60-byte untagged frame with an IPv4 length of 40 yields 14 + 40 = 54. An IPv4 length below
  // 20, such as 0, is not believed and the full size is returned.
  return len <= n && len >= l3 + 20 ? len : n;
}

Result<GsoPlan> PlanSegments(const VnetHdr& hdr, std::span<const uint8_t> frame, size_t mtu) {
  GsoPlan p;
  p.hdr = hdr;
  p.frame_len = frame.size();
  BM_RETURN_IF_ERROR(CheckCsumBounds(hdr, frame.size()));
  const uint8_t gso = hdr.gso_type & ~kGsoEcn;
  // Returning before ParseLayout lets non-IP frames such as ARP through. The header offsets stay 0
  // and the MTU is not checked.
  if (gso == kGsoNone) {
    p.count = 1;
    return p;
  }
  if (gso == kGsoUdpFrag) return Status::Unsupported("UDP fragmentation offload");
  Layout l;
  if (const char* err = ParseLayout(frame, &l)) return Status::Invalid(err);
  p.l3 = l.l3;
  p.l4 = l.l4;
  p.payload = l.payload;
  p.ipv6 = l.ipv6;
  p.udp = l.proto == kProtoUdp;
  // UDP segmentation accepts either IP version, while each TCP type must match the version of the
  // frame.
  const bool type_fits = gso == kGsoUdpL4 ? p.udp : !p.udp && (gso == kGsoTcpV6) == p.ipv6;
  if (!type_fits) return Status::Invalid("segmentation type disagrees with the frame");
  if (p.udp && (hdr.gso_type & kGsoEcn)) return Status::Invalid("ECN flag on UDP segmentation");
  // WriteSegment puts the checksum where the parsed headers say, so a header naming another
  // position is refused.
  if ((hdr.flags & kVnetNeedsCsum) &&
      (hdr.csum_start != p.l4 || hdr.csum_offset != (p.udp ? kUdpCsumOffset : kTcpCsumOffset)))
    return Status::Invalid("checksum position disagrees with the headers");
  // The MTU limits the IP packet, so the Ethernet header is not counted: 20 bytes of IPv4 and 20
  // of TCP leave 1460 of 1500.
  const size_t headers = p.payload - p.l3;
  if (mtu <= headers) return Status::Invalid("MTU leaves no room for payload");
  const size_t room = mtu - headers;
  if (p.udp) {
    if (hdr.gso_size == 0) return Status::Invalid("UDP segmentation without a segment size");
    // Datagram boundaries are visible to the receiving program, so a UDP segment cannot be shrunk
    // to fit as a TCP one can.
    if (hdr.gso_size > room) return Status::Invalid("UDP segment larger than the MTU allows");
    p.seg_payload = hdr.gso_size;
  } else {
    // A zero gso_size means filling the MTU. With room for 1348 bytes, a gso_size of 1448 is cut
    // to 1348.
    p.seg_payload = hdr.gso_size == 0 ? room : std::min<size_t>(room, hdr.gso_size);
  }
  const size_t data = frame.size() - p.payload;
  // Rounds up: 3000 bytes at 1460 each make 3 frames. Without payload there is still one frame,
  // holding just the headers.
  p.count = data == 0 ? 1 : (data + p.seg_payload - 1) / p.seg_payload;
  return p;
}

Result<size_t> WriteSegment(const GsoPlan& p, std::span<const uint8_t> frame, size_t i,
                            std::span<uint8_t> out) {
  // Only the length is compared, so the caller must pass the same frame the plan was made from.
  if (i >= p.count || frame.size() != p.frame_len)
    return Status::Invalid("segment outside the plan");
  const size_t n = p.SegmentLen(i);
  if (out.size() < n) return Status::Invalid("segment buffer too small");
  uint8_t* o = out.data();
  if ((p.hdr.gso_type & ~kGsoEcn) == kGsoNone) {
    std::memcpy(o, frame.data(), n);
    BM_RETURN_IF_ERROR(CompleteChecksum(p.hdr, out.first(n)));
    return n;
  }
  // The headers come from the untouched input each time, so the changes below start from the
  // original values and segments can be written in any order.
  std::memcpy(o, frame.data(), p.payload);
  std::memcpy(o + p.payload, frame.data() + p.payload + i * p.seg_payload, n - p.payload);

  uint8_t* ip = o + p.l3;
  if (p.ipv6) {
    Put16(ip + 4, static_cast<uint32_t>(n - p.l3 - 40));
  } else {
    // Every frame of the burst gets the next identification, as a card
    // doing TSO numbers them.
    const size_t ihl = p.l4 - p.l3;
    Put16(ip + 2, static_cast<uint32_t>(n - p.l3));
    Put16(ip + 4, Get16(ip + 4) + static_cast<uint32_t>(i));
    // The checksum field is part of the summed header and must be zero while the new value is
    // computed.
    Put16(ip + 10, 0);
    Put16(ip + 10, Complement(Sum(ip, ihl, 0)));
  }
  uint8_t* l4 = o + p.l4;
  const auto l4_len = static_cast<uint32_t>(n - p.l4);
  if (p.udp) {
    Put16(l4 + 4, l4_len);
    Put16(l4 + kUdpCsumOffset, 0);
    uint16_t c = Complement(Sum(l4, l4_len, PseudoSum(ip, p.ipv6, kProtoUdp, l4_len)));
    // In UDP a stored zero means that no checksum was computed, so a computed zero is sent as its
    // equivalent 0xffff.
    Put16(l4 + kUdpCsumOffset, c == 0 ? 0xffff : c);
  } else {
    // The sequence number advances by the payload bytes already sent, modulo 2^32: segment 2 at
    // 1460 bytes each starts 2920 later.
    Put32(l4 + 4, Get32(l4 + 4) + static_cast<uint32_t>(i * p.seg_payload));
    uint8_t flags = l4[13];
    // FIN and PSH apply to the end of the data, so just the last segment keeps them. CWR is a
    // one-time signal and stays on the first alone.
    if (i + 1 < p.count) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
    l4[13] = flags;
    Put16(l4 + kTcpCsumOffset, 0);
    Put16(l4 + kTcpCsumOffset,
          Complement(Sum(l4, l4_len, PseudoSum(ip, p.ipv6, kProtoTcp, l4_len))));
  }
  return n;
}

// All checks come before the first write to the buffer or the state, which is what leaves a run
// intact when a frame is refused.
bool TcpCoalescer::Add(std::span<const uint8_t> frame) {
  Layout l;
  if (ParseLayout(frame, &l) != nullptr || l.proto != kProtoTcp) return false;
  const uint8_t* f = frame.data();
  const uint8_t* ip = f + l.l3;
  const uint8_t* th = f + l.l4;
  const size_t n = frame.size();
  const size_t plen = n - l.payload;
  const uint8_t flags = th[13];
  // Segments without data, or with SYN, FIN, RST, URG or ECN flags, are left for the caller to
  // pass on singly.
  if (plen == 0 || (flags & ~(kTcpAck | kTcpPsh)) || !(flags & kTcpAck)) return false;
  // Checksums are verified here because Take replaces them for a joined run; a damaged segment
  // would otherwise leave with a checksum made to match it. IPv4 headers with options are refused,
  // so Take can assume 20 bytes.
  if (!l.ipv6 && (l.l4 - l.l3 != 20 || Fold(Sum(ip, 20, 0)) != 0xffff)) return false;
  const auto l4_len = static_cast<uint32_t>(n - l.l4);
  if (Fold(Sum(th, l4_len, PseudoSum(ip, l.ipv6, kProtoTcp, l4_len))) != 0xffff) return false;

  uint8_t* a = buf_.data() + kVnetHdrLen;
  // The first segment is copied whole. Its headers become the template for later ones, and its
  // payload length sets the segment size.
  if (segments_ == 0) {
    if (buf_.size() < kVnetHdrLen + n) return false;
    std::memcpy(a, f, n);
    len_ = n;
    segments_ = 1;
    l3_ = l.l3;
    l4_ = l.l4;
    payload_ = l.payload;
    ipv6_ = l.ipv6;
    mss_ = plen;
    next_seq_ = Get32(th + 4) + static_cast<uint32_t>(plen);
    // For IPv6 these bytes are the payload length, not an identification, but next_id_ is compared
    // only for IPv4.
    next_id_ = static_cast<uint16_t>(Get16(ip + 4) + 1);
    closed_ = (flags & kTcpPsh) != 0;
    return true;
  }
  if (closed_ || l.l3 != l3_ || l.l4 != l4_ || l.payload != payload_ || l.ipv6 != ipv6_ ||
      plen > mss_)
    return false;
  // The IPv4 length field counts its own header and the IPv6 one does not, so 40 is subtracted for
  // IPv6 before comparing with the 16-bit limit.
  const size_t ip_len = len_ + plen - l3_;
  if (buf_.size() < kVnetHdrLen + len_ + plen || ip_len - (ipv6_ ? 40 : 0) > kMaxIpLen)
    return false;
  const uint8_t* aip = a + l3_;
  const uint8_t* ath = a + l4_;
  if (std::memcmp(a, f, l3_) != 0) return false;
  if (ipv6_) {
    // Version, class and flow label; next header, hop limit and addresses.
    if (std::memcmp(aip, ip, 4) != 0 || std::memcmp(aip + 6, ip + 6, 34) != 0) return false;
  } else {
    // Version, TOS; flags; TTL, protocol; addresses.  Identification counts.
    if (std::memcmp(aip, ip, 2) != 0 || std::memcmp(aip + 6, ip + 6, 4) != 0 ||
        std::memcmp(aip + 12, ip + 12, 8) != 0 || Get16(ip + 4) != next_id_)
      return false;
  }
  // Ports; acknowledgement and data offset; flags but PSH; window; options.
  const size_t thlen = payload_ - l4_;
  // The stored flags can be compared without PSH because a segment with PSH closes the run before
  // another gets here. Bytes 16 and 17, the checksum, are skipped as they differ per segment; the
  // last comparison starts at the urgent pointer.
  if (std::memcmp(ath, th, 4) != 0 || Get32(th + 4) != next_seq_ ||
      std::memcmp(ath + 8, th + 8, 5) != 0 || (flags & ~kTcpPsh) != ath[13] ||
      std::memcmp(ath + 14, th + 14, 2) != 0 || std::memcmp(ath + 18, th + 18, thlen - 18) != 0)
    return false;

  std::memcpy(a + len_, f + l.payload, plen);
  len_ += plen;
  ++segments_;
  next_seq_ += static_cast<uint32_t>(plen);
  ++next_id_;
  // The joined header takes over PSH from its last segment, so the flag is not lost.
  if (flags & kTcpPsh) a[l4_ + 13] |= kTcpPsh;
  // A shorter segment can only be the last, since cutting at mss_ must reproduce the same
  // boundaries. Payloads of 1000, 1000 and 400 join as 2400 and then close the run.
  closed_ = (flags & kTcpPsh) != 0 || plen < mss_;
  return true;
}

std::span<const uint8_t> TcpCoalescer::Take() {
  if (segments_ == 0) return {};
  VnetHdr h;
  // A single segment skips all patching and goes out behind the default header, with its own
  // checksums, already verified by Add.
  if (segments_ > 1) {
    uint8_t* a = buf_.data() + kVnetHdrLen;
    uint8_t* ip = a + l3_;
    if (ipv6_) {
      Put16(ip + 4, static_cast<uint32_t>(len_ - l3_ - 40));
      h.gso_type = kGsoTcpV6;
    } else {
      // The buffer still holds the first segment's length and checksum, so both are rewritten for
      // the joined packet.
      Put16(ip + 2, static_cast<uint32_t>(len_ - l3_));
      Put16(ip + 10, 0);
      Put16(ip + 10, Complement(Sum(ip, 20, 0)));
      h.gso_type = kGsoTcpV4;
    }
    const auto l4_len = static_cast<uint32_t>(len_ - l4_);
    // The kernel finishes the checksum from the pseudo-header sum in place.
    Put16(a + l4_ + kTcpCsumOffset, Fold(PseudoSum(ip, ipv6_, kProtoTcp, l4_len)));
    h.flags = kVnetNeedsCsum;
    h.hdr_len = static_cast<uint16_t>(payload_);
    h.gso_size = static_cast<uint16_t>(mss_);
    // Counted from the start of the Ethernet frame, not from the virtio-net header before it.
    h.csum_start = static_cast<uint16_t>(l4_);
    h.csum_offset = kTcpCsumOffset;
  }
  PutVnetHdr(h, buf_);
  std::span<const uint8_t> out = buf_.first(kVnetHdrLen + len_);
  // Resetting these is enough: the next Add finds no segments and sets the remaining fields again.
  // The bytes stay in the buffer, so the returned span remains readable.
  segments_ = 0;
  len_ = 0;
  closed_ = false;
  return out;
}

}  // namespace bm::tap
