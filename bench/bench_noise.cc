// Secure-channel speed: full handshakes per second on one core, and
// transport seal/open throughput for 1420-byte payloads next to plain
// OpenSSL ChaCha20-Poly1305 on the same buffers, so that the ratio shows
// what our layer costs.
//
// Open benchmarks copy the 1450-byte sealed message into the working buffer
// before every open (opening is in place); the raw OpenSSL variant does the
// same copy, so the comparison stays fair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "noise/crypto.h"
#include "noise/keypair.h"
#include "noise/noise_testutil.h"

namespace bm {
namespace {

constexpr size_t kPayload = 1420;

void BM_Handshake(benchmark::State& state) {
  TestNode a("A"), b("B");
  a.UseSteppingClocks();
  b.UseSteppingClocks();
  auto ab = a.AddPeer(b);
  auto ba = b.AddPeer(a);
  for (auto _ : state) {
    // Initiation, its consumption, the response, its consumption and both
    // session derivations.
    if (!RunHandshake(a, ab, b, ba)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

struct Keys {
  uint8_t k1[32], k2[32];
  Keys() {
    RandomFill(k1, 32).IgnoreError();
    RandomFill(k2, 32).IgnoreError();
  }
};

void BM_TransportSeal(benchmark::State& state) {
  Keys k;
  Keypair kp(k.k1, k.k2, true, 1, 2, Clock::Real().Now());
  std::vector<uint8_t> buf(noise::MaxMessageSize, 0x5a);
  for (auto _ : state) {
    uint64_t n = kp.sendNonce.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(kp.SealTransport(buf.data(), 4, 1, n, kPayload));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_TransportSeal);

void BM_TransportOpen(benchmark::State& state) {
  Keys k;
  Keypair tx(k.k1, k.k2, true, 1, 2, Clock::Real().Now());
  Keypair rx(k.k2, k.k1, false, 2, 1, Clock::Real().Now());
  std::vector<uint8_t> sealed(noise::MaxMessageSize, 0x5a);
  size_t len = tx.SealTransport(sealed.data(), 4, 1, 77, kPayload);
  std::vector<uint8_t> buf(noise::MaxMessageSize);
  for (auto _ : state) {
    memcpy(buf.data(), sealed.data(), len);
    uint64_t counter;
    if (!rx.OpenTransport(buf.data(), len, &counter)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_TransportOpen);

// Plain OpenSSL, one context kept across calls, key and nonce set per
// message as a per-packet user of the library must.
void BM_RawOpenSSLSeal(benchmark::State& state) {
  Keys k;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<uint8_t> buf(noise::MaxMessageSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t nonce[12];
    TransportNonce(nonce, counter++);
    int n;
    uint8_t* p = buf.data() + 14;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.k1, nonce);
    EVP_EncryptUpdate(ctx, p, &n, p, kPayload);
    EVP_EncryptFinal_ex(ctx, p + kPayload, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, p + kPayload);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_RawOpenSSLSeal);

void BM_RawOpenSSLOpen(benchmark::State& state) {
  Keys k;
  Keypair tx(k.k1, k.k2, true, 1, 2, Clock::Real().Now());
  std::vector<uint8_t> sealed(noise::MaxMessageSize, 0x5a);
  size_t len = tx.SealTransport(sealed.data(), 4, 1, 77, kPayload);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<uint8_t> buf(noise::MaxMessageSize);
  for (auto _ : state) {
    memcpy(buf.data(), sealed.data(), len);
    uint8_t nonce[12];
    TransportNonce(nonce, 77);
    int n;
    uint8_t* p = buf.data() + 14;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.k1, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, buf.data(), 14);  // the header is associated data
    EVP_DecryptUpdate(ctx, p, &n, p, kPayload);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, p + kPayload);
    if (EVP_DecryptFinal_ex(ctx, p + kPayload, &n) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_RawOpenSSLOpen);

// The per-packet receive lookup.
void BM_IndexTableLookup(benchmark::State& state) {
  IndexTable t;
  auto peer = std::make_shared<NoisePeer>();
  std::vector<uint32_t> idx;
  Keys k;
  for (int i = 0; i < 256; i++) {
    uint32_t x = *t.NewIndexForHandshake(peer, nullptr);
    t.SwapIndexForKeypair(x,
                          std::make_shared<Keypair>(k.k1, k.k2, true, x, 0, Clock::Real().Now()));
    idx.push_back(x);
  }
  size_t i = 0;
  for (auto _ : state) {
    IndexTableEntry e = t.Lookup(idx[i++ & 255]);
    benchmark::DoNotOptimize(e.keypair.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexTableLookup)->ThreadRange(1, 4);

}  // namespace
}  // namespace bm
