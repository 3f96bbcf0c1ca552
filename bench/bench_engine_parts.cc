// Costs on the per-frame paths: MAC table lookups and refreshes, the
// duplicate check of spread packets, CRC-32C throughput and the dissector.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/crc32c.h"
#include "engine/dissect.h"
#include "engine/dup_cache.h"
#include "engine/l2fib.h"

namespace bm {
namespace {

// The & 3 mask in BM_L2FIBDestination covers exactly these 1024 addresses (4 * 256), so changing
// this count means changing the mask as well, or lookups miss part of the table or run past it.
constexpr int kMacs = 1024;

void FillFib(L2FIB& fib) {
  for (int i = 0; i < kMacs; i++) fib.Learn(0x020000000000ull + i, static_cast<Vertex>(i % 50));
}

void BM_L2FIBDestination(benchmark::State& state) {
  static L2FIB fib;
  // The table is static and shared by the benchmark's threads. Only thread 0 fills it, before its
  // loop; the library holds threads at a barrier when the loop starts, so no lookup is timed
  // against a half-filled table.
  if (state.thread_index() == 0) FillFib(fib);
  uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0};
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    // Spells the low ten bits of i into the last two bytes, staying inside the range FillFib
    // learned: i = 300 gives bytes 1 and 44, address 0x02000000012c.
    mac[4] = static_cast<uint8_t>((i >> 8) & 3);
    mac[5] = static_cast<uint8_t>(i);
    benchmark::DoNotOptimize(fib.Destination(mac));
    i++;
  }
}
BENCHMARK(BM_L2FIBDestination)->Threads(1)->Threads(4);

void BM_L2FIBLearnKnown(benchmark::State& state) {
  static L2FIB fib;
  if (state.thread_index() == 0) FillFib(fib);
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    // Uses the same address-to-vertex rule as FillFib, so a learn repeats what the table already
    // holds and never moves an address: i = 1030 gives address offset 6 and vertex 6.
    benchmark::DoNotOptimize(
        fib.Learn(0x020000000000ull + (i % kMacs), static_cast<Vertex>((i % kMacs) % 50)));
    i++;
  }
}
BENCHMARK(BM_L2FIBLearnKnown)->Threads(1)->Threads(4);

void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> buf(state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32c(buf.data(), buf.size()));
  state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(1500)->Arg(9000);

void BM_Crc32cPortable(benchmark::State& state) {
  std::vector<uint8_t> buf(state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32cPortable(0, buf.data(), buf.size()));
  state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_Crc32cPortable)->Arg(1500);

// Mostly new bodies, as when a flood passes through once.
void BM_DupCacheCheckNoDup(benchmark::State& state) {
  DupCache cache(std::chrono::seconds(40));
  std::vector<uint8_t> body(state.range(0), 0);
  uint32_t n = 0;
  for (auto _ : state) {
    // The counter overwrites the first four bytes, which makes each body differ from the earlier
    // ones until n wraps at 2^32. The body size must therefore be at least 4.
    std::memcpy(body.data(), &n, sizeof(n));
    benchmark::DoNotOptimize(cache.CheckNoDup(1, 4, body.data(), body.size()));
    n++;
  }
}
BENCHMARK(BM_DupCacheCheckNoDup)->Arg(100)->Arg(1500);

void BM_DissectTcp(benchmark::State& state) {
  std::vector<uint8_t> f = {0x02, 0, 0,  0,  0,    2,    0x02, 0,    0,  0,  0, 1, 0x08, 0x00,
                            0x45, 0, 0,  40, 0,    1,    0x40, 0,    64, 6,  0, 0, 10,   0,
                            0,    1, 10, 0,  0,    2,    0x30, 0x39, 0,  80, 0, 0, 0,    1,
                            0,    0, 0,  0,  0x50, 0x12, 0xff, 0xff, 0,  0,  0, 0};
  for (auto _ : state) benchmark::DoNotOptimize(DissectFrame(f.data(), f.size()));
}
BENCHMARK(BM_DissectTcp);

}  // namespace
}  // namespace bm
