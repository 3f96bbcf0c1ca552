// Secure-channel speed: full handshakes per second on one core, and the
// transport seal/open cost per message at the sizes the data path carries
// (64 bytes: acknowledgements and keepalives; 1400 and 1452: full frames),
// one message at a time and in bursts of 64 messages to different buffers.
//
// Next to our path (Keypair over ChaChaKey) run other ways of doing the same
// AEAD work on the same layout (14-byte header as associated data, text,
// tag), so the figures show what each way costs:
//   EvpKept   one EVP context per direction keyed once; the nonce through
//             EVP_EncryptInit_ex, the tag through ctrls (our earlier path)
//   EvpLean   the same contexts; nonce through EVP_CipherInit_ex2, the steps
//             through EVP_Cipher, the tag through a parameter array
//   EvpKeyed  the same, with the key installed per message as well (what a
//             per-packet user of the library without kept keys pays)
//   Sodium    libsodium's detached IETF functions, after sodium_init (its
//             portable code, used before sodium_init picks the processor's,
//             is not measured: the first ChaChaKey use initialises it)
//
// Open benchmarks copy the sealed message into the working buffer before
// every open (opening is in place); every variant does the same copy.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "noise/crypto.h"
#include "noise/keypair.h"
#include "noise/noise_testutil.h"

namespace bm {
namespace {

constexpr size_t kHeader = noise::MessageTransportHeaderSize;
constexpr int kBurst = 64;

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

// Our path, header and nonce included.
struct OurPath {
  Keypair tx, rx;
  explicit OurPath(const Keys& k)
      : tx(k.k1, k.k2, true, 1, 2, Clock::Real().Now()),
        rx(k.k2, k.k1, false, 2, 1, Clock::Real().Now()) {}
  bool Seal(uint8_t* msg, uint64_t counter, size_t len) {
    tx.SealTransport(msg, 4, 1, counter, len);
    return true;
  }
  bool Open(uint8_t* msg, size_t len) {
    uint64_t counter;
    return rx.OpenTransport(msg, kHeader + len + AeadTagSize, &counter);
  }
};

// What a way needs to open the benchmark's message (sealed with counter
// 77): its nonce, where its text starts, and the tag taken out of the
// buffer before opening in place may overwrite it.
struct OpenArgs {
  uint8_t nonce[12];
  uint8_t tag[16];
  uint8_t* text;
  OpenArgs(uint8_t* msg, size_t len) : text(msg + kHeader) {
    TransportNonce(nonce, 77);
    memcpy(tag, text + len, 16);
  }
};

// The other ways work on the same layout; the header is written once.
// EvpKept installs only the nonce per message; EvpKeyed (below) also the
// key.
struct EvpKept {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  const uint8_t* perMessageKey = nullptr;
  explicit EvpKept(const Keys& k) {
    EVP_CipherInit_ex(seal, EVP_chacha20_poly1305(), nullptr, k.k1, nullptr, 1);
    EVP_CipherInit_ex(open, EVP_chacha20_poly1305(), nullptr, k.k1, nullptr, 0);
  }
  ~EvpKept() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  bool Seal(uint8_t* msg, uint64_t counter, size_t len) {
    uint8_t nonce[12];
    TransportNonce(nonce, counter);
    uint8_t* p = msg + kHeader;
    int n;
    return EVP_CipherInit_ex(seal, nullptr, nullptr, perMessageKey, nonce, 1) == 1 &&
           EVP_EncryptUpdate(seal, nullptr, &n, msg, kHeader) == 1 &&
           EVP_EncryptUpdate(seal, p, &n, p, static_cast<int>(len)) == 1 &&
           EVP_EncryptFinal_ex(seal, p + len, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, p + len) == 1;
  }
  bool Open(uint8_t* msg, size_t len) {
    OpenArgs a(msg, len);
    int n;
    return EVP_CipherInit_ex(open, nullptr, nullptr, perMessageKey, a.nonce, 0) == 1 &&
           EVP_DecryptUpdate(open, nullptr, &n, msg, kHeader) == 1 &&
           EVP_DecryptUpdate(open, a.text, &n, a.text, static_cast<int>(len)) == 1 &&
           EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, a.tag) == 1 &&
           EVP_DecryptFinal_ex(open, a.text + len, &n) == 1;
  }
};

struct EvpKeyed : EvpKept {
  explicit EvpKeyed(const Keys& k) : EvpKept(k) { perMessageKey = k.k1; }
};

struct EvpLean : EvpKept {
  using EvpKept::EvpKept;
  static bool Tag(EVP_CIPHER_CTX* c, uint8_t* tag, bool get) {
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                      OSSL_PARAM_construct_end()};
    return (get ? EVP_CIPHER_CTX_get_params(c, p) : EVP_CIPHER_CTX_set_params(c, p)) == 1;
  }
  bool Seal(uint8_t* msg, uint64_t counter, size_t len) {
    uint8_t nonce[12];
    TransportNonce(nonce, counter);
    uint8_t* p = msg + kHeader;
    return EVP_CipherInit_ex2(seal, nullptr, nullptr, nonce, -1, nullptr) == 1 &&
           EVP_Cipher(seal, nullptr, msg, kHeader) >= 0 &&
           EVP_Cipher(seal, p, p, static_cast<unsigned>(len)) >= 0 &&
           EVP_Cipher(seal, nullptr, nullptr, 0) >= 0 && Tag(seal, p + len, true);
  }
  bool Open(uint8_t* msg, size_t len) {
    OpenArgs a(msg, len);
    return EVP_CipherInit_ex2(open, nullptr, nullptr, a.nonce, -1, nullptr) == 1 &&
           EVP_Cipher(open, nullptr, msg, kHeader) >= 0 &&
           EVP_Cipher(open, a.text, a.text, static_cast<unsigned>(len)) >= 0 &&
           Tag(open, a.tag, false) && EVP_Cipher(open, nullptr, nullptr, 0) >= 0;
  }
};

struct Sodium {
  const uint8_t* key;
  explicit Sodium(const Keys& k) : key(k.k1) {
    if (sodium_init() < 0) abort();
  }
  bool Seal(uint8_t* msg, uint64_t counter, size_t len) {
    uint8_t nonce[12];
    TransportNonce(nonce, counter);
    uint8_t* p = msg + kHeader;
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + len, nullptr, p, len, msg,
                                                              kHeader, nullptr, nonce, key) == 0;
  }
  bool Open(uint8_t* msg, size_t len) {
    uint8_t nonce[12];
    TransportNonce(nonce, 77);
    uint8_t* p = msg + kHeader;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(p, nullptr, p, len, p + len, msg,
                                                              kHeader, nonce, key) == 0;
  }
};

// Arguments: text length, messages per iteration (1 or a burst to as many
// buffers).
template <class Way>
void BM_Seal(benchmark::State& state) {
  Keys k;
  Way way(k);
  const size_t len = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> bufs(count, std::vector<uint8_t>(noise::MaxMessageSize, 0x5a));
  uint64_t counter = 0;
  for (auto _ : state) {
    for (auto& b : bufs) {
      if (!way.Seal(b.data(), counter++, len)) state.SkipWithError("seal failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * len);
}

template <class Way>
void BM_Open(benchmark::State& state) {
  Keys k;
  Way way(k);
  const size_t len = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  // Every way seals the same bytes for the same key, header and counter.
  std::vector<uint8_t> sealed(noise::MaxMessageSize, 0x5a);
  OurPath(k).tx.SealTransport(sealed.data(), 4, 1, 77, len);
  const size_t msgLen = kHeader + len + AeadTagSize;
  std::vector<std::vector<uint8_t>> bufs(count, std::vector<uint8_t>(noise::MaxMessageSize));
  for (auto _ : state) {
    for (auto& b : bufs) {
      memcpy(b.data(), sealed.data(), msgLen);
      if (!way.Open(b.data(), len)) {
        state.SkipWithError("open failed");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * len);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"len", "msgs"});
  for (int len : {64, 1400, 1452}) b->Args({len, 1});
  b->Args({1400, kBurst});
}

#define BM_WAY(Way)                               \
  BENCHMARK_TEMPLATE(BM_Seal, Way)->Apply(Sizes); \
  BENCHMARK_TEMPLATE(BM_Open, Way)->Apply(Sizes);
BM_WAY(OurPath)
BM_WAY(EvpKept)
BM_WAY(EvpLean)
BM_WAY(EvpKeyed)
BM_WAY(Sodium)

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
