// Opening a TAP interface whose frames carry a virtio-net header, with the
// kernel's offloads negotiated.
//
// OpenTapDevice attaches a new descriptor on /dev/net/tun to the TAP
// interface `name` (non-blocking, close-on-exec), waiting up to two seconds
// while the name is still busy (EBUSY: an interface of a process that just
// ended is being torn down).  With offloads disabled it is a plain TAP.  With them
// enabled it asks for IFF_VNET_HDR and then offers the kernel the wanted
// TUN_F_* offloads through TUNSETOFFLOAD, stepping down when the kernel
// refuses a set (kernels without USO, or without offloads at all): wanted
// set, then checksum and TSO only, then checksum only, then none.  A kernel
// that refuses IFF_VNET_HDR itself gives a plain TAP.  The result says what
// was agreed; frames read from and written to a descriptor with vnet_hdr
// set start with the kVnetHdrLen-byte header of vnet_offload.h.
//
// With more than one queue asked for, the interface is opened with
// IFF_MULTI_QUEUE and one more descriptor is attached per further queue
// (each reads a share of the flows the host sends).  A kernel or an
// existing interface that refuses multi-queue (EINVAL) gives a
// single-queue TAP, as does a failure to attach the second queue; a
// failure on a later one keeps the queues attached so far.
//
// CreateTAP (native_tap.h) opens its interface this way, with offloads
// enabled unless the environment variable BM_TAP_OFFLOADS is "0" or "off",
// and with BM_TAP_QUEUES queues (default one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace bm::tap {

// TUN_F_* bits (not all of them in older userspace headers).
constexpr uint32_t kTunCsum = 0x01;
constexpr uint32_t kTunTso4 = 0x02;
constexpr uint32_t kTunTso6 = 0x04;
constexpr uint32_t kTunTsoEcn = 0x08;
constexpr uint32_t kTunUso4 = 0x20;
constexpr uint32_t kTunUso6 = 0x40;
constexpr uint32_t kTunAllOffloads =
    kTunCsum | kTunTso4 | kTunTso6 | kTunTsoEcn | kTunUso4 | kTunUso6;

// The most queues BM_TAP_QUEUES may ask for.  Without it an interface has
// one queue: on the links measured so far (one receiving thread per peer
// at the far end) more queues spread the sending edge's work without
// carrying more, and cost some CPU per byte.
constexpr int kMaxTapQueues = 16;

struct TapOffloadRequest {
  bool enable = false;
  uint32_t offloads = kTunAllOffloads;
  // Queues wanted, 1 to kMaxTapQueues; anything else fails the open.
  int queues = 1;
};

// Every offload, unless BM_TAP_OFFLOADS is "0" or "off" (then none), and
// the queues BM_TAP_QUEUES asks for (a whole number from 1 to
// kMaxTapQueues; a text that is none gives 0, which the open refuses) or
// else 1.
TapOffloadRequest DefaultTapOffloads();

struct OpenedTap {
  int fd = -1;                // queue 0; owned by the caller
  std::vector<int> more_fds;  // queues 1..n-1 (multi-queue only); the caller's too
  std::string name;
  bool vnet_hdr = false;
  uint32_t offloads = 0;     // TUN_F_* bits the kernel accepted
  bool multi_queue = false;  // opened with IFF_MULTI_QUEUE
};

Result<OpenedTap> OpenTapDevice(const std::string& name, const TapOffloadRequest& req);

// The offload step-down on an attached descriptor with IFF_VNET_HDR:
// returns the first set of the sequence above that the kernel accepts.
Result<uint32_t> NegotiateTapOffloads(int fd, uint32_t want);

}  // namespace bm::tap
