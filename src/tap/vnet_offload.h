// Offload work for a TAP interface opened with a virtio-net header.
//
// With offloads on, the kernel hands a TAP reader TCP (and UDP) super-frames
// of up to 64 KB whose checksums are left for the reader to fill in, each
// preceded by a virtio-net header that says so.  This module does, in user
// space, what a network card would:
//
//   * ParseVnetHdr / PutVnetHdr: the 10-byte header (little-endian fields).
//   * PlanSegments / WriteSegment: a TSO/USO super-frame cut into frames
//     whose IP packets fit a given MTU, each with its own IP length, IPv4
//     identification, TCP sequence number and flags, and full checksums.  A
//     frame without segmentation passes as one frame with its checksum
//     completed when the header asks for it.
//   * CompleteChecksum: the checksum the kernel left partial (NEEDS_CSUM).
//   * TcpCoalescer: the reverse on the receiving side: consecutive in-order
//     TCP segments of one flow joined into one super-frame with a header
//     that lets the kernel cut it up again exactly (GRO).
//
// Frames are Ethernet frames (at most one 802.1Q tag) carrying IPv4 (with or
// without options) or IPv6 without extension headers.  Everything works on
// byte buffers the caller provides and allocates nothing on success; no
// function keeps a pointer into its input after it returns.  Nothing here is
// thread-safe by itself: a TcpCoalescer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"

namespace bm::tap {

constexpr size_t kVnetHdrLen = 10;

// virtio-net header flags.
constexpr uint8_t kVnetNeedsCsum = 1;  // checksum from csum_start still to do
constexpr uint8_t kVnetDataValid = 2;  // checksum already verified

// virtio-net header segmentation types.
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdpFrag = 3;  // IP fragmentation of UDP: not supported
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoUdpL4 = 5;  // one UDP datagram per gso_size bytes
constexpr uint8_t kGsoEcn = 0x80;

// The largest frame a TcpCoalescer builds: Ethernet with a VLAN tag plus the
// largest IP packet a 16-bit length field describes.
constexpr size_t kMaxSuperFrame = 18 + 65535;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;  // a hint: the segmenter finds the headers itself
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// Reads the header from the first kVnetHdrLen bytes of `in`.  Unknown flags
// or segmentation types are an error.
Result<VnetHdr> ParseVnetHdr(std::span<const uint8_t> in);

// Writes `h` into the first kVnetHdrLen bytes of `out` (which must hold
// them).
void PutVnetHdr(const VnetHdr& h, std::span<uint8_t> out);

// Fills in the checksum of a NEEDS_CSUM frame: the one's-complement sum of
// frame[csum_start...] (whose checksum field holds the pseudo-header sum, as
// the kernel leaves it) is stored at csum_start + csum_offset.  Does nothing
// without the flag; an out-of-range start or offset is an error.
Status CompleteChecksum(const VnetHdr& h, std::span<uint8_t> frame);

// The length of `frame` up to the end of the IPv4 or IPv6 packet it carries
// (bytes behind it are padding); frame.size() for anything else or when
// the IP length is not within the frame.
size_t IpFrameLength(std::span<const uint8_t> frame);

// How a frame read with header `hdr` becomes frames that fit the MTU.
struct GsoPlan {
  VnetHdr hdr;
  size_t frame_len = 0;
  size_t count = 0;        // frames it becomes (1 without segmentation)
  size_t l3 = 0;           // offset of the IP header
  size_t l4 = 0;           // offset of the TCP or UDP header
  size_t payload = 0;      // offset of the TCP or UDP payload
  size_t seg_payload = 0;  // payload bytes per frame; the last may have fewer
  bool ipv6 = false;
  bool udp = false;

  // Length of frame i (< count).
  size_t SegmentLen(size_t i) const;
};

// Checks `frame` against `hdr` and plans its segmentation into IP packets of
// at most `mtu` bytes.  TCP segments carry at most min(gso_size, what the MTU
// leaves) bytes; UDP datagrams keep gso_size, so a gso_size the MTU cannot
// carry is an error (so are IP fragmentation of UDP, IP fragments,
// extension headers, lengths that disagree with the frame, and checksum
// positions that disagree with the headers).
Result<GsoPlan> PlanSegments(const VnetHdr& hdr, std::span<const uint8_t> frame, size_t mtu);

// Writes frame i of `plan` (made for this `frame`) into `out`, which must
// hold plan.SegmentLen(i) bytes; returns that length.
Result<size_t> WriteSegment(const GsoPlan& plan, std::span<const uint8_t> frame, size_t i,
                            std::span<uint8_t> out);

// Joins consecutive TCP segments of one flow into one super-frame, as the
// kernel's GRO does: same Ethernet and IP headers (IPv4 identification
// counting up by one), same ports, acknowledgement, window and options, the
// sequence number continuing where the last segment ended, only ACK (and
// PSH on the last) set, valid checksums, every segment but the last exactly
// as long as the first.  A PSH segment or a shorter one ends the run.
//
// Usage for each received frame:
//   if (!c.Add(frame)) { if (!c.empty()) write(c.Take()); if (!c.Add(frame))
//   write(zero header + frame); }
// and write(c.Take()) when the burst ends.
class TcpCoalescer {
 public:
  // `buf` holds the header and the frame being built; with fewer than
  // kVnetHdrLen + kMaxSuperFrame bytes, runs are cut shorter.
  explicit TcpCoalescer(std::span<uint8_t> buf) : buf_(buf) {}

  // Appends `frame` to the run being built, or starts a run when empty.
  // False when it cannot join (the coalescer is unchanged).
  bool Add(std::span<const uint8_t> frame);

  bool empty() const { return segments_ == 0; }
  size_t segments() const { return segments_; }

  // The run as a virtio-net header followed by the frame; the coalescer is
  // empty afterwards.  A run of one segment is that frame unchanged behind a
  // zero header; a longer one asks the kernel to segment it (TCPv4/TCPv6)
  // and to fill in the checksum (NEEDS_CSUM, pseudo-header sum in place).
  // The span stays valid until the next Add.  Empty when nothing was added.
  std::span<const uint8_t> Take();

 private:
  std::span<uint8_t> buf_;
  size_t len_ = 0;  // frame bytes after the header
  size_t segments_ = 0;
  size_t l3_ = 0, l4_ = 0, payload_ = 0;
  size_t mss_ = 0;
  uint32_t next_seq_ = 0;
  uint16_t next_id_ = 0;
  bool ipv6_ = false;
  bool closed_ = false;  // PSH or a short segment ended the run
};

}  // namespace bm::tap
