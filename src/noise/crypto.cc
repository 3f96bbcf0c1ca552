#include "noise/crypto.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "noise/keys.h"

namespace bm {
namespace {

// Algorithms are fetched once per process; fetching is the expensive part
// of using OpenSSL 3 and the results are immutable and thread-safe.
struct Algorithms {
  EVP_MD* blake2s;
  EVP_MAC* blake2smac;
  EVP_CIPHER* chacha;
  // The two halves of the AEAD, for kept keys (ChaChaKey); either may be
  // null, and kept keys then use `chacha`.
  EVP_CIPHER* stream;
  EVP_MAC* poly1305;

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    stream = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (blake2s == nullptr || blake2smac == nullptr || chacha == nullptr) {
      // Without these the node cannot speak the protocol at all.
      abort();
    }
    if (sodium_init() < 0) abort();
  }
};

const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// Per-thread contexts, created on first use and kept for the thread's life.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;

  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts t;
  return t;
}

EVP_MD_CTX* MdCtx() {
  ThreadContexts& t = Ctx();
  if (t.md == nullptr) {
    t.md = EVP_MD_CTX_new();
    if (t.md == nullptr) abort();
  }
  return t.md;
}

EVP_CIPHER_CTX* CipherCtx(bool seal) {
  ThreadContexts& t = Ctx();
  EVP_CIPHER_CTX*& c = seal ? t.seal : t.open;
  if (c == nullptr) {
    c = EVP_CIPHER_CTX_new();
    if (c == nullptr) abort();
    if (EVP_CipherInit_ex(c, Algs().chacha, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1) {
      abort();
    }
  }
  return c;
}

void Blake2sParts(uint8_t out[32], std::initializer_list<std::pair<const void*, size_t>> parts) {
  EVP_MD_CTX* c = MdCtx();
  EVP_DigestInit_ex(c, Algs().blake2s, nullptr);
  for (const auto& p : parts) {
    if (p.second > 0) EVP_DigestUpdate(c, p.first, p.second);
  }
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out, &n);
}

}  // namespace

Status RandomFill(void* out, size_t n) {
  if (n == 0) return Status::OK();
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    return Status::Error("crypto/rand: failed to read random data");
  }
  return Status::OK();
}

void Blake2s256(uint8_t out[Blake2sSize], const void* a, size_t alen, const void* b, size_t blen) {
  Blake2sParts(out, {{a, alen}, {b, blen}});
}

void Blake2sMac128(uint8_t out[Blake2sMacSize], const uint8_t* key, size_t keylen, const void* data,
                   size_t len) {
  ThreadContexts& t = Ctx();
  if (t.mac == nullptr) {
    t.mac = EVP_MAC_CTX_new(Algs().blake2smac);
    if (t.mac == nullptr) abort();
  }
  size_t outsize = Blake2sMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outsize),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (EVP_MAC_init(t.mac, key, keylen, params) != 1 ||
      EVP_MAC_update(t.mac, static_cast<const unsigned char*>(data), len) != 1 ||
      EVP_MAC_final(t.mac, out, &n, Blake2sMacSize) != 1 || n != Blake2sMacSize) {
    abort();
  }
  // Leave no MAC key (cookie secret, MAC1 key) in the kept context.
  static constexpr uint8_t kZeroMacKey[32] = {};
  (void)EVP_MAC_init(t.mac, kZeroMacKey, sizeof(kZeroMacKey), params);
}

void HmacBlake2s(uint8_t out[Blake2sSize], const uint8_t key[Blake2sSize], const void* a,
                 size_t alen, const void* b, size_t blen) {
  // HMAC over a 64-byte block; our keys are always 32 bytes, so no key
  // hashing step is needed.
  uint8_t pad[64];
  uint8_t inner[32];
  for (int i = 0; i < 32; i++) pad[i] = key[i] ^ 0x36;
  memset(pad + 32, 0x36, 32);
  Blake2sParts(inner, {{pad, 64}, {a, alen}, {b, blen}});
  for (int i = 0; i < 32; i++) pad[i] = key[i] ^ 0x5c;
  memset(pad + 32, 0x5c, 32);
  Blake2sParts(out, {{pad, 64}, {inner, 32}});
  SecureWipe(pad, sizeof(pad));
  SecureWipe(inner, sizeof(inner));
}

void Kdf1(uint8_t t0[32], const uint8_t key[32], const void* input, size_t len) {
  uint8_t prk[32];
  const uint8_t one = 1;
  HmacBlake2s(prk, key, input, len);
  HmacBlake2s(t0, prk, &one, 1);
  SecureWipe(prk, sizeof(prk));
}

void Kdf2(uint8_t t0[32], uint8_t t1[32], const uint8_t key[32], const void* input, size_t len) {
  uint8_t prk[32];
  const uint8_t one = 1, two = 2;
  HmacBlake2s(prk, key, input, len);
  HmacBlake2s(t0, prk, &one, 1);
  HmacBlake2s(t1, prk, t0, 32, &two, 1);
  SecureWipe(prk, sizeof(prk));
}

void Kdf3(uint8_t t0[32], uint8_t t1[32], uint8_t t2[32], const uint8_t key[32], const void* input,
          size_t len) {
  uint8_t prk[32];
  const uint8_t one = 1, two = 2, three = 3;
  HmacBlake2s(prk, key, input, len);
  HmacBlake2s(t0, prk, &one, 1);
  HmacBlake2s(t1, prk, t0, 32, &two, 1);
  HmacBlake2s(t2, prk, t1, 32, &three, 1);
  SecureWipe(prk, sizeof(prk));
}

bool X25519(uint8_t out[32], const uint8_t priv[32], const uint8_t pub[32]) {
  bool ok = false;
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* c = sk != nullptr ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
  size_t n = 32;
  if (c != nullptr && pk != nullptr && EVP_PKEY_derive_init(c) == 1 &&
      EVP_PKEY_derive_set_peer(c, pk) == 1 && EVP_PKEY_derive(c, out, &n) == 1 && n == 32) {
    ok = true;
  }
  // OpenSSL refuses an all-zero result (low-order point); report that as a
  // zero secret so callers see one uniform failure.
  if (!ok) memset(out, 0, 32);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(sk);
  return ok;
}

std::shared_ptr<const X25519Key> X25519Key::Create(const uint8_t priv[32]) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  if (sk == nullptr) return nullptr;
  return std::shared_ptr<const X25519Key>(new X25519Key(sk));
}

X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

bool X25519Key::PublicKey(uint8_t out[32]) const {
  size_t n = 32;
  return EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), out, &n) == 1 && n == 32;
}

bool X25519Key::Derive(uint8_t out[32], const uint8_t pub[32]) const {
  bool ok = false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* c =
      pk != nullptr ? EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_), nullptr) : nullptr;
  size_t n = 32;
  if (c != nullptr && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, pk) == 1 &&
      EVP_PKEY_derive(c, out, &n) == 1 && n == 32) {
    ok = true;
  }
  if (!ok) memset(out, 0, 32);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pk);
  return ok;
}

bool X25519Base(uint8_t out[32], const uint8_t priv[32]) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  size_t n = 32;
  bool ok = sk != nullptr && EVP_PKEY_get_raw_public_key(sk, out, &n) == 1 && n == 32;
  EVP_PKEY_free(sk);
  if (!ok) memset(out, 0, 32);
  return ok;
}

namespace {

// The per-thread contexts outlive each call; re-keying them with zeros
// afterwards leaves no session key in them between packets.
constexpr uint8_t kZeroKey[32] = {};

struct CipherKeyWipe {
  EVP_CIPHER_CTX* c;
  ~CipherKeyWipe() { (void)EVP_CipherInit_ex(c, nullptr, nullptr, kZeroKey, nullptr, -1); }
};

// One AEAD operation on context `c`, which holds the cipher; `key` is
// installed first unless it is null (the context already holds it).
bool SealOn(EVP_CIPHER_CTX* c, const uint8_t* key, const uint8_t nonce[12], const uint8_t* ad,
            size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce) != 1) return false;
  if (adlen > 0 && EVP_EncryptUpdate(c, nullptr, &n, ad, static_cast<int>(adlen)) != 1) {
    return false;
  }
  if (len > 0 && EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, AeadTagSize, out + len) == 1;
}

bool OpenOn(EVP_CIPHER_CTX* c, const uint8_t* key, const uint8_t nonce[12], const uint8_t* ad,
            size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  int n = 0;
  uint8_t tag[AeadTagSize];
  memcpy(tag, in + len, AeadTagSize);
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key, nonce) != 1) return false;
  if (adlen > 0 && EVP_DecryptUpdate(c, nullptr, &n, ad, static_cast<int>(adlen)) != 1) {
    return false;
  }
  if (len > 0 && EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, AeadTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

}  // namespace

bool ChaChaSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t adlen,
                const uint8_t* in, size_t len, uint8_t* out) {
  EVP_CIPHER_CTX* c = CipherCtx(true);
  CipherKeyWipe wipe{c};
  return SealOn(c, key, nonce, ad, adlen, in, len, out);
}

bool ChaChaOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t adlen,
                const uint8_t* in, size_t len, uint8_t* out) {
  EVP_CIPHER_CTX* c = CipherCtx(false);
  CipherKeyWipe wipe{c};
  return OpenOn(c, key, nonce, ad, adlen, in, len, out);
}

namespace {

// The entry points of the provider that implements the fetched ChaCha20
// stream cipher, called directly for the per-message steps of a kept key.
// Going through the EVP layer costs, per message, a good part of the cipher
// work on a small packet (setting the IV asks the provider for its length
// through a parameter lookup).  The provider interface is the stable one
// every provider implements, so the bytes are the library's either way.
struct StreamProvider {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  // False when the library lacks ChaCha20 or Poly1305 on their own, or the
  // provider does not show these entry points; kept keys then take the
  // per-call AEAD path.
  bool usable = false;

  StreamProvider() {
    if (Algs().stream == nullptr || Algs().poly1305 == nullptr) return;
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(Algs().stream);
    if (prov == nullptr) return;
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    if (algs == nullptr) return;
    for (const OSSL_ALGORITHM* a = algs; a->algorithm_names != nullptr; a++) {
      if (!HasName(a->algorithm_names, "ChaCha20")) continue;
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            newctx = OSSL_FUNC_cipher_newctx(d);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            freectx = OSSL_FUNC_cipher_freectx(d);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            einit = OSSL_FUNC_cipher_encrypt_init(d);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            update = OSSL_FUNC_cipher_update(d);
            break;
          default:
            break;
        }
      }
      break;
    }
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    usable = newctx != nullptr && freectx != nullptr && einit != nullptr && update != nullptr;
  }

  // `names` is the provider's colon-separated list of names for one
  // algorithm; names compare without regard to case.
  static bool HasName(const char* names, std::string_view want) {
    std::string_view rest(names);
    while (!rest.empty()) {
      size_t end = rest.find(':');
      std::string_view name = rest.substr(0, end);
      if (name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0) {
        return true;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return false;
  }
};

const StreamProvider& Provider() {
  static const StreamProvider p;
  return p;
}

// The AEAD put together from its two halves, as the AEAD is defined: block
// 0 of the ChaCha20 stream for the message's nonce gives the one-time
// Poly1305 key, blocks 1 on encrypt the text, and Poly1305 covers the
// associated data and the ciphertext, each zero-padded to 16 bytes, then
// both lengths.  The bytes are exactly the library AEAD's (the tests
// compare the two).  Done this way because the library's AEAD runs the
// stream in pieces: the one-time key block and the tail of each packet
// each take the cipher's slow path for short input, which on our packet
// sizes costs about as much as the rest of the packet.  Here the stream
// for the key block and the whole text comes out of one call, in whole
// blocks, into a per-thread buffer, and is XORed in.
constexpr size_t kStreamChunk = 4096;  // stream bytes per cipher call
alignas(64) constexpr uint8_t kZeroStream[kStreamChunk] = {};

// Per-thread buffers: the stream, and the text Poly1305 takes in one piece.
struct StreamScratch {
  alignas(64) uint8_t ks[kStreamChunk];
  alignas(64) uint8_t mac_in[kStreamChunk];
};

StreamScratch& Scratch() {
  thread_local StreamScratch s;
  return s;
}

// out[0..n) = in[0..n) ^ ks[0..n); out may equal in.
void Xor(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    for (size_t k = 0; k < 64; k += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + i + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + k), _mm_xor_si128(a, b));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, in + i, 8);
    memcpy(&b, ks + i, 8);
    a ^= b;
    memcpy(out + i, &a, 8);
  }
  for (; i < n; i++) out[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
}

size_t RoundUp64(size_t n) { return (n + 63) & ~size_t{63}; }

// Starts the stream of `nonce` on keyed context `c` and writes its first
// min(64 + RoundUp64(len), kStreamChunk) bytes to `ks`; returns that count.
size_t StreamStart(const StreamProvider& d, void* c, const uint8_t nonce[12], size_t len,
                   uint8_t* ks) {
  uint8_t iv[16] = {};  // block counter 0 (little-endian), then the nonce
  memcpy(iv + 4, nonce, ChaChaNonceSize);
  if (d.einit(c, nullptr, 0, iv, sizeof(iv), nullptr) != 1) return 0;
  const size_t want = std::min(64 + RoundUp64(len), kStreamChunk);
  size_t n = 0;
  if (d.update(c, ks, &n, want, kZeroStream, want) != 1 || n != want) return 0;
  return want;
}

// XORs text[0..len) with the stream whose first `have` bytes (after the
// key block) are at ks + 64, continuing the stream on `c` for the rest.
bool StreamXor(const StreamProvider& d, void* c, const uint8_t* in, size_t len, uint8_t* out,
               uint8_t* ks, size_t have) {
  size_t done = std::min(len, have - 64);
  Xor(out, in, ks + 64, done);
  while (done < len) {
    const size_t want = std::min(RoundUp64(len - done), kStreamChunk);
    size_t n = 0;
    if (d.update(c, ks, &n, want, kZeroStream, want) != 1 || n != want) return false;
    const size_t step = std::min(len - done, want);
    Xor(out + done, in + done, ks, step);
    done += step;
  }
  return true;
}

size_t RoundUp16(size_t n) { return (n + 15) & ~size_t{15}; }

// The Poly1305 tag of (ad, ct) under one-time key `key`.  Its input is
// copied together first when it fits the scratch buffer: the library's
// Poly1305 takes one long piece much faster than short ones around a long
// one (each switch between its short and long paths converts its state).
bool PolyTag(EVP_MAC_CTX* mac, const uint8_t key[32], const uint8_t* ad, size_t adlen,
             const uint8_t* ct, size_t len, uint8_t tag[AeadTagSize]) {
  static constexpr uint8_t kPad[16] = {};
  uint8_t lens[16];
  for (int i = 0; i < 8; i++) {
    lens[i] = static_cast<uint8_t>(uint64_t{adlen} >> (8 * i));
    lens[8 + i] = static_cast<uint8_t>(uint64_t{len} >> (8 * i));
  }
  size_t n = 0;
  const size_t ad_end = RoundUp16(adlen), ct_end = ad_end + RoundUp16(len);
  if (ct_end + sizeof(lens) <= kStreamChunk) {
    uint8_t* m = Scratch().mac_in;
    memcpy(m, ad, adlen);
    memset(m + adlen, 0, ad_end - adlen);
    memcpy(m + ad_end, ct, len);
    memset(m + ad_end + len, 0, ct_end - ad_end - len);
    memcpy(m + ct_end, lens, sizeof(lens));
    return EVP_MAC_init(mac, key, 32, nullptr) == 1 &&
           EVP_MAC_update(mac, m, ct_end + sizeof(lens)) == 1 &&
           EVP_MAC_final(mac, tag, &n, AeadTagSize) == 1 && n == AeadTagSize;
  }
  return EVP_MAC_init(mac, key, 32, nullptr) == 1 &&
         (adlen == 0 || EVP_MAC_update(mac, ad, adlen) == 1) &&
         (adlen % 16 == 0 || EVP_MAC_update(mac, kPad, 16 - adlen % 16) == 1) &&
         (len == 0 || EVP_MAC_update(mac, ct, len) == 1) &&
         (len % 16 == 0 || EVP_MAC_update(mac, kPad, 16 - len % 16) == 1) &&
         EVP_MAC_update(mac, lens, sizeof(lens)) == 1 &&
         EVP_MAC_final(mac, tag, &n, AeadTagSize) == 1 && n == AeadTagSize;
}

bool StreamSeal(const StreamProvider& d, void* c, EVP_MAC_CTX* mac, const uint8_t nonce[12],
                const uint8_t* ad, size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  uint8_t* ks = Scratch().ks;
  const size_t have = StreamStart(d, c, nonce, len, ks);
  if (have == 0) return false;
  // The one-time key block stays in place unless the stream takes more
  // calls, which overwrite the buffer: then it is kept aside.
  uint8_t saved[32];
  uint8_t* key = ks;
  if (64 + len > have) {
    memcpy(saved, ks, sizeof(saved));
    key = saved;
  }
  bool ok =
      StreamXor(d, c, in, len, out, ks, have) && PolyTag(mac, key, ad, adlen, out, len, out + len);
  SecureWipe(key, 32);
  return ok;
}

bool StreamOpen(const StreamProvider& d, void* c, EVP_MAC_CTX* mac, const uint8_t nonce[12],
                const uint8_t* ad, size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  uint8_t* ks = Scratch().ks;
  const size_t have = StreamStart(d, c, nonce, len, ks);
  if (have == 0) return false;
  // The tag is checked on the ciphertext before anything is decrypted.
  uint8_t tag[AeadTagSize];
  bool ok =
      PolyTag(mac, ks, ad, adlen, in, len, tag) && CRYPTO_memcmp(tag, in + len, AeadTagSize) == 0;
  SecureWipe(ks, 32);
  return ok && StreamXor(d, c, in, len, out, ks, have);
}

// Each thread starts looking for a free context at its own slot, so that
// threads using one key at once do not all contend for the first slot.
int ThreadSlotHint() {
  static std::atomic<unsigned> next{0};
  thread_local int hint = -1;
  if (hint < 0) {
    hint = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % ChaChaKey::kSlots);
  }
  return hint;
}

}  // namespace

ChaChaKey::ChaChaKey(const uint8_t key[32], bool seal) : seal_(seal) { memcpy(key_, key, 32); }

ChaChaKey::~ChaChaKey() {
  // Freeing a context makes the provider wipe the key schedule it holds.
  for (Slot& s : slots_) {
    if (s.ctx != nullptr) Provider().freectx(s.ctx);
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(s.mac));
  }
  SecureWipe(key_, sizeof(key_));
}

ChaChaKey::Slot* ChaChaKey::Claim() const {
  const StreamProvider& d = Provider();
  if (!d.usable) return nullptr;
  const int first = ThreadSlotHint();
  for (int k = 0; k < kSlots; k++) {
    const int i = (first + k) % kSlots;
    Slot& s = slots_[i];
    if (s.busy.load(std::memory_order_relaxed) ||
        s.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    if (s.ctx == nullptr) {
      // The stream context is keyed once; each message sets its nonce.
      void* c = d.newctx(d.provctx);
      EVP_MAC_CTX* mac = EVP_MAC_CTX_new(Algs().poly1305);
      if (c == nullptr || mac == nullptr ||
          d.einit(c, key_, sizeof(key_), nullptr, 0, nullptr) != 1) {
        if (c != nullptr) d.freectx(c);
        EVP_MAC_CTX_free(mac);
        s.busy.store(false, std::memory_order_release);
        return nullptr;
      }
      s.mac = mac;
      s.ctx = c;
    }
    return &s;
  }
  return nullptr;
}

void ChaChaKey::Release(Slot* slot) const { slot->busy.store(false, std::memory_order_release); }

bool ChaChaKey::Seal(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in,
                     size_t len, uint8_t* out) const {
  if (!seal_) return false;
  Slot* s = Claim();
  if (s == nullptr) return ChaChaSeal(key_, nonce, ad, adlen, in, len, out);
  bool ok = StreamSeal(Provider(), s->ctx, static_cast<EVP_MAC_CTX*>(s->mac), nonce, ad, adlen, in,
                       len, out);
  Release(s);
  return ok;
}

bool ChaChaKey::Open(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in,
                     size_t len, uint8_t* out) const {
  if (seal_) return false;
  Slot* s = Claim();
  if (s == nullptr) return ChaChaOpen(key_, nonce, ad, adlen, in, len, out);
  bool ok = StreamOpen(Provider(), s->ctx, static_cast<EVP_MAC_CTX*>(s->mac), nonce, ad, adlen, in,
                       len, out);
  Release(s);
  return ok;
}

bool XChaChaSeal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t* ad, size_t adlen,
                 const uint8_t* in, size_t len, uint8_t* out) {
  (void)Algs();  // sodium_init
  unsigned long long clen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, in, len, ad, adlen, nullptr, nonce,
                                                    key) == 0;
}

bool XChaChaOpen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t* ad, size_t adlen,
                 const uint8_t* in, size_t len, uint8_t* out) {
  (void)Algs();
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in, len + AeadTagSize, ad,
                                                    adlen, nonce, key) == 0;
}

}  // namespace bm
