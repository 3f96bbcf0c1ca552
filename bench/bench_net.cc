// UDP throughput through the Linux bind on loopback, 1400-byte datagrams:
// the raw underlay rate the forwarding engine stands on.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/bind.h"

namespace {

using bm::net::Bind;
using bm::net::EndpointPtr;
using bm::net::RecvMessage;

// Both receive loops use 2048-byte buffers, so a value above that needs larger buffers there too.
constexpr size_t kDatagram = 1400;

// A receiving bind drained by its own thread.
struct Sink {
  std::unique_ptr<Bind> bind = bm::net::NewLinuxSocketBind({true, false});
  std::atomic<uint64_t> received{0};
  std::thread thread;
  uint16_t port = 0;

  bool Start() {
    auto o = bind->Open(0);
    if (!o.ok()) return false;
    port = o->port;
    // The thread keeps its own copy of the receive function but reaches the counter through this,
    // so the Sink must outlive the thread; the destructor's join ensures that.
    thread = std::thread([this, f = o->fns[0]] {
      std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(2048));
      std::vector<RecvMessage> msgs(64);
      for (size_t i = 0; i < msgs.size(); i++) msgs[i].buf = bufs[i];
      for (;;) {
        auto n = f(msgs);
        // A failed receive is the thread's only way out, and closing the bind is what brings it
        // about at shutdown.
        if (!n.ok()) return;
        received += *n;
      }
    });
    return true;
  }
  // The close has to come before the join: with the bind still open the thread would stay in its
  // receive loop and the join would not return. If Start failed to open the bind, no thread exists
  // and the joinable check skips the join.
  ~Sink() {
    bind->Close().IgnoreError();
    if (thread.joinable()) thread.join();
  }
};

void BM_LinuxBindSend(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  Sink sink;
  auto sender = bm::net::NewLinuxSocketBind({true, false});
  if (!sink.Start() || !sender->Open(0).ok()) {
    state.SkipWithError("cannot open binds on loopback");
    return;
  }
  auto ep = sender->ParseEndpoint("127.0.0.1:" + std::to_string(sink.port));
  std::vector<uint8_t> payload(kDatagram, 0xab);
  // Every entry views the one payload, which must stay alive and unchanged while batches are sent.
  std::vector<std::span<const uint8_t>> bufs(batch, std::span<const uint8_t>(payload));
  uint64_t sent = 0;
  for (auto _ : state) {
    // Batch size 1 takes the single-datagram call, larger sizes the batch call, so the two rows
    // compare both send paths.
    bm::Status st = batch == 1 ? sender->Send(payload, **ep) : sender->SendBatch(bufs, **ep);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    sent += batch;
  }
  // Items and bytes count what was handed to the bind without error, not what arrived; the
  // delivered counter shows the difference.
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kDatagram));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(sent * kDatagram * 8) / 1e9,
                                                benchmark::Counter::kIsRate);
  // Loopback drops what the receiver cannot take; report how much arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With 32000 sent and 24000 received this gives 0.75. The guard avoids dividing by zero when the
  // very first send fails.
  state.counters["delivered"] =
      sent ? static_cast<double>(sink.received.load()) / static_cast<double>(sent) : 0;
  sender->Close().IgnoreError();
}
BENCHMARK(BM_LinuxBindSend)->Arg(1)->Arg(32)->UseRealTime();

// Receive rate: a sender thread floods, the benchmark loop receives batches.
void BM_LinuxBindReceive(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  auto rx = bm::net::NewLinuxSocketBind({true, false});
  auto tx = bm::net::NewLinuxSocketBind({true, false});
  auto o = rx->Open(0);
  if (!o.ok() || !tx->Open(0).ok()) {
    state.SkipWithError("cannot open binds on loopback");
    return;
  }
  auto ep = tx->ParseEndpoint("127.0.0.1:" + std::to_string(o->port));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<uint8_t> payload(kDatagram, 0xcd);
    std::vector<std::span<const uint8_t>> bufs(32, std::span<const uint8_t>(payload));
    while (!stop) tx->SendBatch(bufs, **ep).IgnoreError();
  });
  std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(2048));
  std::vector<RecvMessage> msgs(batch);
  for (size_t i = 0; i < batch; i++) msgs[i].buf = bufs[i];
  uint64_t got = 0;
  for (auto _ : state) {
    auto n = o->fns[0](msgs);
    if (!n.ok()) {
      // Leaves the loop with break, not return: the flood thread is running by now, and destroying
      // a joinable std::thread ends the process.
      state.SkipWithError(n.status().message().c_str());
      break;
    }
    // A call may fill fewer messages than the batch holds, so the returned count is added, not the
    // batch size.
    got += *n;
  }
  // Raised only after the loop, since the timed receives depend on the flood for their traffic.
  // The join must precede closing tx, which the flood thread uses by reference together with ep
  // and stop.
  stop = true;
  flood.join();
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.SetBytesProcessed(static_cast<int64_t>(got * kDatagram));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(got * kDatagram * 8) / 1e9,
                                                benchmark::Counter::kIsRate);
  rx->Close().IgnoreError();
  tx->Close().IgnoreError();
}
BENCHMARK(BM_LinuxBindReceive)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
