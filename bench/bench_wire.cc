// Encode and decode cost of control records: a single latency report (the
// most frequent control packet) and a report post body with 100 entries.
#include <benchmark/benchmark.h>

#include "wire/messages.h"

namespace {

// Two fields vary with i so that entries differ: i = 0 gives 1 and 0.0123, i = 99 gives 100 and
// 0.0222.
bm::PongMsg SamplePong(int i) {
  return bm::PongMsg{0, static_cast<bm::Vertex>(i + 1), 1, 0.0123 + i * 1e-4, 30, 10};
}

bm::API_report_peerinfo SampleReport() {
  bm::API_report_peerinfo r;
  for (int i = 0; i < 100; i++) r.Pongs.push_back(SamplePong(i));
  r.LocalV4s = std::map<std::string, double>{{"192.0.2.10:3001", 100}, {"198.51.100.7:3001", 90}};
  r.LocalV6s = std::map<std::string, double>{{"[2001:db8::10]:3001", 100}};
  return r;
}

void BM_EncodePongMsg(benchmark::State& state) {
  bm::PongMsg p = SamplePong(1);
  for (auto _ : state) benchmark::DoNotOptimize(bm::GetByte(p));
}
BENCHMARK(BM_EncodePongMsg);

void BM_DecodePongMsg(benchmark::State& state) {
  // Encoded once before the loop, so the timing covers parsing alone and bin.size() is the input
  // length of each pass.
  std::string bin = bm::GetByte(SamplePong(1));
  for (auto _ : state) {
    auto r = bm::ParsePongMsg(bin);
    // A failed parse could return early and look fast, so it turns the run into an error.
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bin.size()));
}
BENCHMARK(BM_DecodePongMsg);

void BM_EncodeReport100(benchmark::State& state) {
  bm::API_report_peerinfo r = SampleReport();
  for (auto _ : state) benchmark::DoNotOptimize(bm::GetByte(r));
}
BENCHMARK(BM_EncodeReport100);

void BM_DecodeReport100(benchmark::State& state) {
  // The input comes from the encoder itself, so a mismatch between the two sides shows up as a
  // decode error here.
  std::string bin = bm::GetByte(SampleReport());
  for (auto _ : state) {
    auto r = bm::ParseAPI_report_peerinfo(bin);
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bin.size()));
}
BENCHMARK(BM_DecodeReport100);

}  // namespace
