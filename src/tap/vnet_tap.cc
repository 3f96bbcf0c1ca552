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
  OpenedTap t;
  t.fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t.fd < 0) return Status::Os(errno, "open /dev/net/tun");
  auto fail = [&](Status st) {
    close(t.fd);
    return st;
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // A process that held this interface and was just killed leaves it
  // behind for some milliseconds while the kernel tears it down; creating
  // it again meanwhile fails with EBUSY.  Wait for that, briefly.
  auto set_iff = [&](short flags) {
    ifr.ifr_flags = flags;
    int rc = -1;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      rc = ioctl(t.fd, TUNSETIFF, &ifr);
      if (rc == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(kBusyRetryDelay);
    }
    return rc;
  };
  int rc = set_iff(IFF_TAP | IFF_NO_PI | (req.enable ? IFF_VNET_HDR : 0));
  if (rc < 0 && req.enable && errno == EINVAL) {
    rc = set_iff(IFF_TAP | IFF_NO_PI);
  } else if (rc == 0) {
    t.vnet_hdr = req.enable;
  }
  if (rc < 0) return fail(Status::Os(errno));
  t.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (t.vnet_hdr) {
    int len = static_cast<int>(kVnetHdrLen);
    if (ioctl(t.fd, TUNSETVNETHDRSZ, &len) < 0) return fail(Status::Os(errno, "TUNSETVNETHDRSZ"));
    Result<uint32_t> got = NegotiateTapOffloads(t.fd, req.offloads);
    if (!got.ok()) return fail(got.status());
    t.offloads = *got;
  }
  return t;
}

}  // namespace bm::tap
