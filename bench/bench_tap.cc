// Frame rates through the kernel TAP backend, inside a private namespace:
// the raw interface I/O the forwarding engine stands on.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/netns_testutil.h"
#include "tap/native_tap.h"

namespace {

using bm::net::testing::Netns;
using bm::tap::Device;

constexpr size_t kFrame = 1400;

// A TAP interface 10.0.0.5/24 in its own namespace; the calling thread
// stays inside the namespace until destruction.
struct TapRig {
  Netns ns{"bench"};
  std::unique_ptr<Netns::NetnsScope> scope;
  std::unique_ptr<Device> dev;

  bool Start() {
    if (!ns.ok()) return false;
    scope = std::make_unique<Netns::NetnsScope>(ns);
    if (!scope->ok()) return false;
    bm::InterfaceConf c;
    c.IType = "tap";
    c.Name = "bmbench0";
    c.MacAddrPrefix = "02:00";
    c.MTU = 1500;
    c.IPv4CIDR = "10.0.0.0/24";
    auto d = bm::tap::CreateTAP(5, c);
    if (!d.ok()) return false;
    dev = std::move(*d);
    return true;
  }
  ~TapRig() {
    if (dev) dev->Close().IgnoreError();
    scope.reset();
  }
};

// Frames written into the kernel.  They are addressed to another station's
// MAC, so the kernel drops them right after taking them in: this measures
// the write path, not the IP stack.
void BM_TapWrite(benchmark::State& state) {
  TapRig rig;
  if (!rig.Start()) {
    state.SkipWithError("cannot create a TAP device in a namespace (root needed)");
    return;
  }
  std::vector<uint8_t> buf(bm::tap::FrameOffset + kFrame, 0);
  uint8_t* f = buf.data() + bm::tap::FrameOffset;
  const uint8_t hdr[14] = {0x02, 0, 0, 0, 0, 0x77, 0x02, 0, 0, 0, 0, 0x09, 0x08, 0x00};
  std::memcpy(f, hdr, sizeof(hdr));
  uint64_t frames = 0;
  for (auto _ : state) {
    auto n = rig.dev->Write(buf, bm::tap::FrameOffset);
    if (!n.ok()) {
      state.SkipWithError(n.status().message().c_str());
      break;
    }
    frames++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrame));
}
BENCHMARK(BM_TapWrite)->UseRealTime();

// Frames read from the kernel: a socket in the namespace floods UDP
// datagrams towards a static neighbour behind the TAP interface.
void BM_TapRead(benchmark::State& state) {
  TapRig rig;
  if (!rig.Start() || rig.ns.Ip("neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev bmbench0") != 0) {
    state.SkipWithError("cannot create a TAP device in a namespace (root needed)");
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);  // created inside the namespace
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.0.0.9", &to.sin_addr);
    std::vector<uint8_t> payload(kFrame - 42, 0x5a);
    while (!stop)
      sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  });
  std::vector<uint8_t> buf(bm::tap::MaxMessageSize);
  uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    auto n = rig.dev->Read(buf, bm::tap::FrameOffset);
    if (!n.ok()) {
      state.SkipWithError(n.status().message().c_str());
      break;
    }
    frames++;
    bytes += *n;
  }
  stop = true;
  flood.join();
  close(s);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TapRead)->UseRealTime();

}  // namespace
