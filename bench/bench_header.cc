// Per-packet header work on the send and receive paths: classification of a
// received datagram, padding size, and reading/writing the overlay header.
#include <benchmark/benchmark.h>

#include <vector>

#include "wire/header.h"

namespace bm {
namespace {

void BM_ClassifyDatagram(benchmark::State& state) {
  std::vector<uint8_t> buf(1500);
  const size_t sizes[] = {145, 89, 61, 30, 110, 1438, 29, 146};
  const uint8_t kinds[] = {0, 1, 2, 3, 4, 4, 7, 0};
  size_t i = 0;
  for (auto _ : state) {
    // The same index picks the kind here and the length below, so sizes and kinds must both keep
    // eight entries to match the mask 7. Indexes 4 and 5, for example, try kind 4 at 110 and at
    // 1438 bytes.
    buf[0] = kinds[i & 7];
    benchmark::DoNotOptimize(ClassifyDatagram(buf.data(), sizes[i & 7]));
    i++;
  }
}
BENCHMARK(BM_ClassifyDatagram);

void BM_CalculatePaddingSize(benchmark::State& state) {
  size_t limit = PaddingLimit(1404);
  size_t len = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalculatePaddingSize(len, limit));
    // Walks through scattered lengths, 1, 8, 57, 400, 2801, 1608 and so on, always within 1 to
    // 3000, so the input is never zero and changes between calls.
    len = len * 7 % 3000 + 1;
  }
}
BENCHMARK(BM_CalculatePaddingSize);

void BM_BmHeaderRoundTrip(benchmark::State& state) {
  uint8_t buf[MessageTransportHeaderSize + BmHeaderLen] = {};
  Vertex v = 1;
  for (auto _ : state) {
    PutTransportHeader(buf, NormalPacket, 200, v, v);
    BmHeader h(buf + BmHeaderOffset);
    h.SetDst(v);
    h.SetSrc(static_cast<Vertex>(v + 1));
    benchmark::DoNotOptimize(h.GetDst() + h.GetSrc() + TransportCounter(buf));
    v++;
  }
}
BENCHMARK(BM_BmHeaderRoundTrip);

}  // namespace
}  // namespace bm
