#include "tap/vnet_tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tap/vnet_offload.h"

namespace bm::tap {
namespace {

// How long opening waits for a busy interface name: 100 x 20 ms.
constexpr int kBusyRetries = 100;
constexpr std::chrono::milliseconds kBusyRetryDelay(20);

}  // namespace

TapOffloadRequest DefaultTapOffloads() {
  TapOffloadRequest req;
  const char* env = std::getenv("BM_TAP_OFFLOADS");
  req.enable = env == nullptr || (std::strcmp(env, "0") != 0 && std::strcmp(env, "off") != 0);
  const char* q = std::getenv("BM_TAP_QUEUES");
  if (q == nullptr || *q == '\0') {
    req.queues = 1;
  } else {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(q, &end, 10);
    const bool whole = errno == 0 && end != q && *end == '\0';
    req.queues = whole && v >= 1 && v <= kMaxTapQueues ? static_cast<int>(v) : 0;
  }
  return req;
}

Result<uint32_t> NegotiateTapOffloads(int fd, uint32_t want) {
  const uint32_t steps[] = {want, want & (kTunCsum | kTunTso4 | kTunTso6 | kTunTsoEcn),
                            want & kTunCsum, 0};
  int last = 0;
  for (uint32_t s : steps) {
    // TSO without checksum offload is meaningless to the kernel.
    if (!(s & kTunCsum)) s = 0;
    if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(s)) == 0) return s;
    last = errno;
    if (last != EINVAL) break;
  }
  return Status::Os(last, "TUNSETOFFLOAD");
}

Result<OpenedTap> OpenTapDevice(const std::string& name, const TapOffloadRequest& req) {
  if (name.size() >= IFNAMSIZ)
    return Status::Wrap("interface name too long: ", Status::Os(ENAMETOOLONG));
  if (req.queues < 1 || req.queues > kMaxTapQueues) {
    return Status::Invalid(
        "the number of TAP queues (BM_TAP_QUEUES) must be a whole number from 1 to " +
        std::to_string(kMaxTapQueues));
  }
  OpenedTap t;
  t.fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t.fd < 0) return Status::Os(errno, "open /dev/net/tun");
  auto fail = [&](Status st) {
    close(t.fd);
    for (int fd : t.more_fds) close(fd);
    return st;
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // A process that held this interface and was just killed leaves it
  // behind for some milliseconds while the kernel tears it down; creating
  // it again meanwhile fails with EBUSY.  Wait for that, briefly.
  auto set_iff = [&](int fd, short flags) {
    ifr.ifr_flags = flags;
    int rc = -1;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      rc = ioctl(fd, TUNSETIFF, &ifr);
      if (rc == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(kBusyRetryDelay);
    }
    return rc;
  };
  // What to ask for, best first: the kernel (or an existing interface of
  // another kind) answers EINVAL to what it cannot do, and the next set is
  // tried.
  const short base = IFF_TAP | IFF_NO_PI;
  short tries[3];
  size_t ntries = 0;
  if (req.enable && req.queues > 1) tries[ntries++] = base | IFF_VNET_HDR | IFF_MULTI_QUEUE;
  if (req.enable) tries[ntries++] = base | IFF_VNET_HDR;
  if (!req.enable && req.queues > 1) tries[ntries++] = base | IFF_MULTI_QUEUE;
  tries[ntries++] = base;
  int rc = -1;
  short flags = 0;
  for (size_t i = 0; i < ntries; i++) {
    flags = tries[i];
    rc = set_iff(t.fd, flags);
    if (rc == 0 || errno != EINVAL) break;
  }
  if (rc < 0) return fail(Status::Os(errno));
  t.vnet_hdr = (flags & IFF_VNET_HDR) != 0;
  t.multi_queue = (flags & IFF_MULTI_QUEUE) != 0;
  t.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (t.vnet_hdr) {
    int len = static_cast<int>(kVnetHdrLen);
    if (ioctl(t.fd, TUNSETVNETHDRSZ, &len) < 0) return fail(Status::Os(errno, "TUNSETVNETHDRSZ"));
    Result<uint32_t> got = NegotiateTapOffloads(t.fd, req.offloads);
    if (!got.ok()) return fail(got.status());
    t.offloads = *got;
  }
  // Further queues attach to the interface by name with the same flags
  // (the header size and offloads belong to the interface).
  for (int q = 1; t.multi_queue && q < req.queues; q++) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) break;
    if (set_iff(fd, flags) < 0) {
      close(fd);
      break;
    }
    t.more_fds.push_back(fd);
  }
  return t;
}

}  // namespace bm::tap
