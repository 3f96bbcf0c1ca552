#include "tap/native_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/mutex.h"
#include "net/rwcancel.h"
#include "tap/addr.h"
#include "tap/flow_hash.h"
#include "tap/run_command.h"
#include "tap/vnet_offload.h"
#include "tap/vnet_tap.h"
#include "tap/waker.h"

namespace bm::tap {

namespace {

constexpr char kCloneDevice[] = "/dev/net/tun";
constexpr size_t kEventCapacity = 5;
constexpr size_t kErrorCapacity = 5;

// Interface requests go through a fresh IPv4 datagram socket each time.
Status IoctlRequest(unsigned long req, ifreq* ifr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Status::Os(errno);
  int rc = ioctl(s, req, ifr);
  int e = errno;
  close(s);
  if (rc < 0) return Status::Os(e);
  return Status::OK();
}

ifreq NamedReq(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

// Go's %q for plain texts.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

class NativeTap final : public Device {
 public:
  NativeTap(int fd, std::vector<int> more_fds, Offloads offloads)
      : fds_(Join(fd, std::move(more_fds))), offloads_(offloads), events_(kEventCapacity) {}
  ~NativeTap() override { Close().IgnoreError(); }

  Status Setup(Vertex node_id, const InterfaceConf& conf);

  Status Close() override;
  EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    return ReadQueue(0, buf, offset);
  }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override;
  Offloads GetOffloads() const override { return offloads_; }
  size_t Queues() const override { return fds_.size(); }
  Result<size_t> ReadQueue(size_t queue, std::span<uint8_t> buf, size_t offset) override;
  bool CanTryRead() const override { return true; }
  Result<size_t> TryReadQueue(size_t queue, std::span<uint8_t> buf, size_t offset) override;
  Status WaitQueue(size_t queue) override;
  size_t QueueOf(std::span<const uint8_t> frame) const override {
    return fds_.size() > 1 ? static_cast<uint64_t>(FlowHash(frame)) * fds_.size() >> 32 : 0;
  }

 private:
  void RoutineHackListener();
  void RoutineNetlinkListener();
  void PushError(Status st);
  Status AddIPAddr(const std::string& kind, const DerivedIP& ip);
  bool SleepOrShutdown(std::chrono::milliseconds d);

  static std::vector<int> Join(int fd, std::vector<int> more) {
    more.insert(more.begin(), fd);
    return more;
  }

  // One descriptor per queue; queue 0's also serves the state probe.
  const std::vector<int> fds_;
  const Offloads offloads_;
  uint32_t index_ = 0;
  std::string name_;  // read once during setup, constant afterwards
  EventQueue events_;

  Mutex err_mu_;
  std::deque<Status> errors_ GUARDED_BY(err_mu_);

  struct mnl_socket* nl_ = nullptr;
  std::unique_ptr<net::RWCancel> nl_cancel_;

  // Closed (set) to stop both watcher threads.
  std::atomic<bool> shutdown_{false};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  std::thread hack_thread_;
  std::thread netlink_thread_;
  bool threads_started_ = false;

  std::once_flag close_once_;
  Status close_status_;
  std::atomic<bool> closed_{false};
  Waker waker_;    // releases a reader blocked in poll
  RWMutex io_mu_;  // shared by Read/Write, exclusive while the descriptor closes
};

Status NativeTap::Setup(Vertex node_id, const InterfaceConf& conf) {
  ifreq ifr{};
  if (ioctl(fds_.front(), TUNGETIFF, &ifr) < 0)
    return Status::Wrap("failed to get name of TUN device: ", Status::Os(errno));
  name_ = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));

  ifr = NamedReq(name_);
  BM_RETURN_IF_ERROR(IoctlRequest(SIOCGIFINDEX, &ifr));
  index_ = static_cast<uint32_t>(ifr.ifr_ifindex);

  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ == nullptr) return Status::Os(errno, "netlink");
  if (mnl_socket_bind(nl_, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR,
                      MNL_SOCKET_AUTOPID) < 0)
    return Status::Os(errno, "netlink bind");
  auto rw = net::RWCancel::New(mnl_socket_get_fd(nl_));
  if (!rw.ok()) return rw.status();
  nl_cancel_ = std::move(*rw);

  threads_started_ = true;
  hack_thread_ = std::thread([this] { RoutineHackListener(); });
  netlink_thread_ = std::thread([this] { RoutineNetlinkListener(); });

  // An MTU of 0 means "not configured": keep the kernel's default rather
  // than fail on a value no interface accepts.
  if (conf.MTU != 0) {
    ifr = NamedReq(name_);
    ifr.ifr_mtu = conf.MTU;
    BM_RETURN_IF_ERROR(IoctlRequest(SIOCSIFMTU, &ifr));
  }

  Result<MacAddress> mac = GetMacAddr(conf.MacAddrPrefix, node_id);
  if (!mac.ok()) {
    StdoutWrite("ERROR: Failed parse mac address:" + conf.MacAddrPrefix + "\n");
    return mac.status();
  }
  ifr = NamedReq(name_);
  ifr.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac->b.data(), 6);
  BM_RETURN_IF_ERROR(IoctlRequest(SIOCSIFHWADDR, &ifr));

  // Bring it up without disturbing the other flags (writing IFF_UP alone
  // would clear IFF_MULTICAST, which IPv6 neighbour discovery needs).
  ifr = NamedReq(name_);
  BM_RETURN_IF_ERROR(IoctlRequest(SIOCGIFFLAGS, &ifr));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  BM_RETURN_IF_ERROR(IoctlRequest(SIOCSIFFLAGS, &ifr));

  if (!conf.IPv6LLPrefix.empty()) {
    Status st = RunCommandChecked({"ip", "addr", "flush", "dev", name_});
    if (!st.ok()) {
      StdoutWrite("Failed to flush ip from interface " + name_ +
                  " , please make sure `ip` tool installed\n");
      return st;
    }
    Result<DerivedIP> ip = GetIP(6, conf.IPv6LLPrefix, node_id);
    if (!ip.ok()) return ip.status();
    BM_RETURN_IF_ERROR(AddIPAddr("6ll", *ip));
  }
  if (!conf.IPv6CIDR.empty()) {
    Result<DerivedIP> ip = GetIP(6, conf.IPv6CIDR, node_id);
    if (!ip.ok()) return ip.status();
    BM_RETURN_IF_ERROR(AddIPAddr("6", *ip));
  }
  if (!conf.IPv4CIDR.empty()) {
    Result<DerivedIP> ip = GetIP(4, conf.IPv4CIDR, node_id);
    if (!ip.ok()) return ip.status();
    BM_RETURN_IF_ERROR(AddIPAddr("4", *ip));
  }
  return Status::OK();
}

Status NativeTap::AddIPAddr(const std::string& kind, const DerivedIP& ip) {
  if (kind == "4") {
    ifreq ifr = NamedReq(name_);
    auto* sa = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.addr.data() + 12, 4);
    BM_RETURN_IF_ERROR(IoctlRequest(SIOCSIFADDR, &ifr));
    ifr = NamedReq(name_);
    sa = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.mask.data() + ip.mask.size() - 4, 4);
    return IoctlRequest(SIOCSIFNETMASK, &ifr);
  }
  std::string text = IPToString(6, ip.addr);
  std::string with_prefix;
  if (kind == "6ll") {
    static const uint8_t kLinkLocal[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(ip.addr.data(), kLinkLocal, 8) != 0)
      return Status::Invalid(text + " is not a link-local address");
    with_prefix = text + "/64";
  } else {
    with_prefix = text + "/" + std::to_string(ip.PrefixLen());
  }
  Status st = RunCommandChecked({"ip", "addr", "add", with_prefix, "dev", name_});
  if (!st.ok()) {
    StdoutWrite("Failed to set ip " + with_prefix + " to interface " + name_ +
                ", please make sure `ip` tool installed\n");
  }
  return st;
}

bool NativeTap::SleepOrShutdown(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(sleep_mu_);
  return sleep_cv_.wait_for(l, d, [&] { return shutdown_.load(); });
}

void NativeTap::RoutineHackListener() {
  // The state probe.  A zero-length write tells whether the descriptor is
  // still attached (anything but EINVAL/EIO means it is gone, and the poller
  // ends).  It cannot tell the link state of a TAP device, though: the kernel
  // checks the Ethernet header length before the up state and answers EINVAL
  // either way, so the state comes from the interface flags.
  enum { kUnknown, kUp, kDown } last = kUnknown;
  uint8_t dummy = 0;
  while (!shutdown_) {
    ssize_t n = write(fds_.front(), &dummy, 0);
    int e = n < 0 ? errno : 0;
    if (e != EINVAL && e != EIO) return;
    ifreq ifr = NamedReq(name_);
    if (!IoctlRequest(SIOCGIFFLAGS, &ifr).ok()) return;
    if (ifr.ifr_flags & IFF_UP) {
      if (last != kUp) {
        last = kUp;
        events_.Put(EventUp, &shutdown_);
      }
    } else if (last != kDown) {
      last = kDown;
      events_.Put(EventDown, &shutdown_);
    }
    if (SleepOrShutdown(std::chrono::seconds(1))) return;
  }
}

void NativeTap::PushError(Status st) {
  MutexLock l(&err_mu_);
  if (errors_.size() < kErrorCapacity) errors_.push_back(std::move(st));
}

void NativeTap::RoutineNetlinkListener() {
  std::vector<uint8_t> buf(65536);
  const int fd = mnl_socket_get_fd(nl_);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      int e = errno;
      if (net::RetryAfterError(e)) {
        if (!nl_cancel_->ReadyRead()) {
          PushError(Status::Wrap("netlink socket closed: ", net::ErrFileClosed()));
          break;
        }
        continue;
      }
      if (e == ENOBUFS) {
        // The socket's buffer overflowed during a burst of notifications
        // (many interfaces changing at once).  Only notifications were
        // lost: keep listening instead of ending the engine, and have the
        // MTU read again in case its change was among them.  The state
        // poller reports the up/down state on its own.
        events_.Put(EventMTUUpdate, &shutdown_);
        continue;
      }
      PushError(Status::Wrap("failed to receive netlink message: ", Status::Os(e)));
      break;
    }
    if (shutdown_) break;
    bool saw_up = false;
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    int remaining = static_cast<int>(n);
    for (; mnl_nlmsg_ok(nlh, remaining); nlh = mnl_nlmsg_next(nlh, &remaining)) {
      if (nlh->nlmsg_type == NLMSG_DONE) break;
      if (nlh->nlmsg_type != RTM_NEWLINK) continue;
      if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) continue;
      auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
      if (static_cast<uint32_t>(ifi->ifi_index) != index_) continue;
      if (ifi->ifi_flags & IFF_RUNNING) {
        events_.Put(EventUp, &shutdown_);
        saw_up = true;
      } else if (saw_up) {
        events_.Put(EventDown, &shutdown_);
      }
      events_.Put(EventMTUUpdate, &shutdown_);
    }
  }
  // The state poller must be gone before the queue closes, so nothing is
  // ever put into a closed queue.
  if (hack_thread_.joinable()) hack_thread_.join();
  events_.Close();
}

Status NativeTap::Close() {
  std::call_once(close_once_, [this] {
    closed_ = true;
    events_.TryPut(EventDown);
    Status cancel_st;
    if (threads_started_) {
      {
        std::lock_guard<std::mutex> l(sleep_mu_);
        shutdown_ = true;
      }
      sleep_cv_.notify_all();
      cancel_st = nl_cancel_->Cancel();
      netlink_thread_.join();  // joins the state poller too
    } else {
      events_.Close();
    }
    waker_.Wake();
    Status close_st;
    {
      WriterLock l(&io_mu_);
      for (int fd : fds_) {
        if (close(fd) < 0 && close_st.ok()) close_st = Status::Os(errno);
      }
    }
    nl_cancel_.reset();
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
    close_status_ = !cancel_st.ok() ? cancel_st : close_st;
  });
  return close_status_;
}

Result<int> NativeTap::MTU() {
  ifreq ifr = NamedReq(name_);
  BM_RETURN_IF_ERROR(IoctlRequest(SIOCGIFMTU, &ifr));
  return ifr.ifr_mtu;
}

Result<size_t> NativeTap::ReadQueue(size_t queue, std::span<uint8_t> buf, size_t offset) {
  for (;;) {
    Result<size_t> n = TryReadQueue(queue, buf, offset);
    if (!n.ok() || *n > 0) return n;
    BM_RETURN_IF_ERROR(WaitQueue(queue));
  }
}

// The descriptors are non-blocking: a reader waits in poll() through the
// waker, which Close releases.
Result<size_t> NativeTap::TryReadQueue(size_t queue, std::span<uint8_t> buf, size_t offset) {
  ReaderLock l(&io_mu_);
  if (closed_ || offset > buf.size()) return net::ErrFileClosed();
  if (queue >= fds_.size()) return Status::Invalid("no such TAP queue");
  const int fd = fds_[queue];
  {
    MutexLock el(&err_mu_);
    if (!errors_.empty()) {
      Status st = errors_.front();
      errors_.pop_front();
      return st;
    }
  }
  for (;;) {
    ssize_t n = read(fd, buf.data() + offset, buf.size() - offset);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) return size_t{0};
    if (e == EBADFD) return net::ErrFileClosed();
    return Status::Os(e, "read " + std::string(kCloneDevice));
  }
}

Status NativeTap::WaitQueue(size_t queue) {
  ReaderLock l(&io_mu_);
  if (closed_) return net::ErrFileClosed();
  if (queue >= fds_.size()) return Status::Invalid("no such TAP queue");
  if (!waker_.WaitReadable(fds_[queue])) return net::ErrFileClosed();
  return Status::OK();
}

Result<size_t> NativeTap::Write(std::span<const uint8_t> buf, size_t offset) {
  ReaderLock l(&io_mu_);
  if (closed_ || offset > buf.size()) return net::ErrFileClosed();
  // The kernel sends a flow's replies out of the queue its frames were last
  // written to: a queue chosen by flow keeps each flow on one reader and
  // spreads the flows over all of them.
  int fd = fds_.front();
  if (fds_.size() > 1) {
    const size_t hdr = offloads_.vnet_hdr ? kVnetHdrLen : 0;
    fd = fds_[QueueOf(buf.subspan(std::min(buf.size(), offset + hdr)))];
  }
  for (;;) {
    ssize_t n = write(fd, buf.data() + offset, buf.size() - offset);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (e == EBADFD) return net::ErrFileClosed();
    return Status::Os(e, "write " + std::string(kCloneDevice));
  }
}

}  // namespace

Result<std::unique_ptr<Device>> CreateTAPFromFile(int fd, Vertex node_id, const InterfaceConf& conf,
                                                  Device::Offloads offloads,
                                                  std::vector<int> more_queues) {
  auto tap = std::make_unique<NativeTap>(fd, std::move(more_queues), offloads);
  Status st = tap->Setup(node_id, conf);
  if (!st.ok()) {
    tap->Close().IgnoreError();  // ends the watcher threads and closes fd
    return st;
  }
  return std::unique_ptr<Device>(std::move(tap));
}

Result<std::unique_ptr<Device>> CreateTAP(Vertex node_id, const InterfaceConf& conf,
                                          const TapOffloadRequest& req) {
  if (access(kCloneDevice, F_OK) != 0 && errno == ENOENT) {
    return Status::NotFound("CreateTAP(" + Quote(conf.Name) + ") failed; " + kCloneDevice +
                            " does not exist");
  }
  Result<OpenedTap> t = OpenTapDevice(conf.Name, req);
  if (!t.ok()) return t.status();
  return CreateTAPFromFile(t->fd, node_id, conf, {t->vnet_hdr, t->offloads},
                           std::move(t->more_fds));
}

}  // namespace bm::tap
