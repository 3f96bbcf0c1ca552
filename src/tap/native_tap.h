// The Linux TAP backend.
//
// CreateTAP opens "/dev/net/tun", attaches it to a TAP interface named
// conf.Name (the kernel picks a name when empty), with the virtio-net
// header and offloads the kernel agrees to unless BM_TAP_OFFLOADS is "0" or
// "off", with as many queues as BM_TAP_QUEUES asks and the kernel allows
// (vnet_tap.h), and configures it: MTU,
// the MAC derived from MacAddrPrefix and the node ID, up, then the IPv6
// link-local (IPv6LLPrefix, after flushing the interface's addresses), IPv6
// (IPv6CIDR) and IPv4 (IPv4CIDR) addresses.  IPv4 goes through interface
// ioctls; IPv6 through the host's `ip` program, run directly (never through a
// shell).
//
// Two watcher threads feed Events(): one writes zero bytes to the TAP
// descriptor every second (the kernel answers EINVAL when the link is up and
// EIO when down) and reports changes; the other listens to routing netlink
// link notifications and reports EventUp/EventDown followed by
// EventMTUUpdate.  Duplicate events are possible and harmless.  A netlink
// failure is handed to the next Read as its error, except an overflow of
// the notification buffer (ENOBUFS): notifications were lost, nothing else,
// so the listener reports an EventMTUUpdate and carries on.
//
// Close wakes and ends both threads promptly, closes the descriptor, and the
// event queue is closed once the threads are gone.
#pragma once

#include <memory>
#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "common/vertex.h"
#include "tap/device.h"
#include "tap/vnet_tap.h"

namespace bm::tap {

// The interface is opened with OpenTapDevice (vnet_tap.h) and `req`: with
// offloads negotiated its frames carry a virtio-net header (GetOffloads()).
Result<std::unique_ptr<Device>> CreateTAP(Vertex node_id, const InterfaceConf& conf,
                                          const TapOffloadRequest& req = DefaultTapOffloads());

// Configures an already attached TAP descriptor (takes ownership of `fd`
// and `more_queues`, closing them on failure); `offloads` says what was
// agreed when it was attached.  `more_queues` are further queues of a
// multi-queue interface: the device reads from every queue (Queues(),
// ReadQueue) and writes each frame to the queue its flow hash picks
// (flow_hash.h).
Result<std::unique_ptr<Device>> CreateTAPFromFile(int fd, Vertex node_id, const InterfaceConf& conf,
                                                  Device::Offloads offloads = {},
                                                  std::vector<int> more_queues = {});

}  // namespace bm::tap
