// Throughput of the forwarding engine: engines in one process joined over
// loopback UDP, frames from an in-memory source interface to an in-memory
// sink interface, 1400-byte frames.
//
//   BM_EngineFlows/1  one sender engine -> one receiver engine
//   BM_EngineFlows/8  eight sender engines -> one receiver engine
//
// Each iteration releases a batch of frames at every source and waits until
// the sink has seen them (or until nothing more arrives for a while: UDP
// may drop when the receiver falls behind; the time until the last frame
// arrived is what counts).  Reported: frames per second and Gbit/s of
// delivered frames, and the delivered fraction.
//
// What it measures: the source hands over one 1400-byte frame per read, as a
// TAP without offloads does.  A frame read with nothing queued is sealed and
// sent at once on the reading thread, one datagram per system call (on
// loopback the send also runs the receiver's UDP input), and the receiver
// opens and delivers each datagram on its receiving thread: one flow runs on
// one thread per side, so it measures per-frame cost, not how many cores the
// engine can use.  (Before frames ran to completion, every frame went
// through the crypto workers and the per-peer sender, which spread sealing
// over all cores and sent batches with sendmmsg: more frames per second
// here, but at the cost of wake-ups and hand-offs on every frame.)  With
// eight sending engines the senders outrun the single receiving socket and
// most of the extra load is dropped by the kernel.  A TAP with offloads
// hands over TCP super-frames instead, sealed in one pass and sent as one
// segmented datagram: scripts/bench-tunnel.sh measures that path.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "net/bind.h"
#include "routing/graph.h"
#include "tap/device.h"
#include "wire/header.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
constexpr size_t kFrame = 1400;
constexpr int64_t kBatch = 20000;

// Hands out copies of one frame as long as there is budget.
class SourceTap : public tap::Device {
 public:
  explicit SourceTap(std::vector<uint8_t> frame) : frame_(std::move(frame)), events_(32) {
    events_.TryPut(tap::EventUp);
  }
  Status Close() override {
    events_.TryPut(tap::EventDown);
    events_.Close();
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status::OK();
  }
  tap::EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return std::string("src"); }
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    if (budget_.load(std::memory_order_relaxed) <= 0) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return closed_ || budget_.load() > 0; });
      if (closed_) return Status::Closed("file already closed");
    }
    budget_.fetch_sub(1, std::memory_order_relaxed);
    std::memcpy(buf.data() + offset, frame_.data(), frame_.size());
    return frame_.size();
  }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    return buf.size() - offset;
  }
  void Release(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    budget_.fetch_add(n);
    cv_.notify_all();
  }

 private:
  std::vector<uint8_t> frame_;
  tap::EventQueue events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> budget_{0};
  bool closed_ = false;
};

// Counts what the engine delivers.
class SinkTap : public tap::Device {
 public:
  SinkTap() : events_(32) { events_.TryPut(tap::EventUp); }
  Status Close() override {
    events_.TryPut(tap::EventDown);
    events_.Close();
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status::OK();
  }
  tap::EventQueue* Events() override { return &events_; }
  Status Flush() override { return Status::OK(); }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return std::string("sink"); }
  Result<size_t> Read(std::span<uint8_t>, size_t) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return Status::Closed("file already closed");
  }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    return buf.size() - offset;
  }
  std::atomic<int64_t> frames{0};

 private:
  tap::EventQueue events_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Engine {
  std::unique_ptr<IG> graph;
  std::unique_ptr<Device> dev;
  NoisePrivateKey sk;
  NoisePublicKey pk;
};

std::vector<uint8_t> MacOf(Vertex id) { return {0x02, 0, 0, 0, uint8_t(id >> 8), uint8_t(id)}; }

Engine MakeEngine(Vertex id, const NextHopTable& nh, std::unique_ptr<tap::Device> tap) {
  Engine e;
  auto kp = RandomKeyPair();
  e.sk = kp->first;
  e.pk = kp->second;
  e.graph = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  e.graph->SetNHTable(nh);
  DeviceArgs a;
  a.tap = std::move(tap);
  a.id = id;
  a.bind = net::NewLinuxSocketBind(EnabledAf{true, false});
  a.graph = e.graph.get();
  a.edge_config.NodeID = id;
  a.edge_config.DefaultTTL = 200;
  a.edge_config.DynamicRoute.PeerAliveTimeout = 30;
  e.dev = Device::NewDevice(std::move(a));
  e.dev->SetPrivateKey(e.sk);
  for (int i = 0; i < 1000 && e.dev->ListenPort() == 0; i++) std::this_thread::sleep_for(1ms);
  return e;
}

void Link(Engine& from, Vertex to_id, Engine& to) {
  auto r = from.dev->NewPeer(to.pk, to_id, false, 0);
  auto ep = from.dev->bind()->ParseEndpoint("127.0.0.1:" + std::to_string(to.dev->ListenPort()));
  r.peer->SetEndpoint(*ep);
}

void BM_EngineFlows(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  const Vertex kSink = 100;
  NextHopTable nh;
  for (int i = 0; i < flows; i++) {
    Vertex s = static_cast<Vertex>(1 + i);
    nh[s][kSink] = kSink;
    nh[kSink][s] = s;
  }
  std::vector<uint8_t> frame(kFrame, 0xab);
  std::vector<uint8_t> dmac = MacOf(kSink);
  std::memcpy(frame.data(), dmac.data(), 6);

  auto sink_tap = std::make_unique<SinkTap>();
  SinkTap* sink = sink_tap.get();
  Engine receiver = MakeEngine(kSink, nh, std::move(sink_tap));
  std::vector<Engine> senders;
  std::vector<SourceTap*> sources;
  for (int i = 0; i < flows; i++) {
    Vertex s = static_cast<Vertex>(1 + i);
    std::vector<uint8_t> f = frame;
    std::vector<uint8_t> smac = MacOf(s);
    std::memcpy(f.data() + 6, smac.data(), 6);
    auto src = std::make_unique<SourceTap>(f);
    sources.push_back(src.get());
    senders.push_back(MakeEngine(s, nh, std::move(src)));
    Engine& e = senders.back();
    e.dev->tables().Learn(dmac.data(), kSink);  // unicast from the first frame on
    Link(e, kSink, receiver);
    Link(receiver, s, e);
  }
  // Warm up: handshakes.
  for (SourceTap* s : sources) s->Release(10);
  for (int i = 0; i < 2000 && sink->frames.load() < 10 * flows; i++) {
    std::this_thread::sleep_for(1ms);
  }

  int64_t released = 0, delivered = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t start = sink->frames.load();
    int64_t want = start + kBatch * flows;
    for (SourceTap* s : sources) s->Release(kBatch);
    released += kBatch * flows;
    int64_t last = start;
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      int64_t now = sink->frames.load();
      if (now >= want) break;
      if (now != last) {
        last = now;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > 200ms) {
        break;  // the rest was dropped
      }
      std::this_thread::sleep_for(100us);
    }
    // Time to the last delivered frame: the wait for dropped ones does not
    // count.
    auto t1 = sink->frames.load() >= want ? std::chrono::steady_clock::now() : last_change;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    delivered += sink->frames.load() - start;
  }
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kFrame));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(delivered) * kFrame * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
  state.counters["delivered"] = released ? static_cast<double>(delivered) / released : 0;
  for (Engine& e : senders) e.dev->Close();
  receiver.dev->Close();
}
BENCHMARK(BM_EngineFlows)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm
