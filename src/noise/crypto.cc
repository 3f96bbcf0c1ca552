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

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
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

// The entry points of the provider that implements the fetched
// ChaCha20-Poly1305, called directly for the per-message steps of a kept
// key.  Going through the EVP layer costs, per message, about as much again
// as the cipher work on a small packet: setting the nonce asks the provider
// for the nonce length through a parameter lookup, and the tag ctrls are
// translated into parameter arrays.  The provider interface is the stable
// one every provider implements, so the bytes are the library's either way.
struct ChaChaProvider {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  // False when the provider does not show these entry points; kept keys
  // then take the per-call EVP path.
  bool usable = false;

  ChaChaProvider() {
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(Algs().chacha);
    if (prov == nullptr) return;
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    if (algs == nullptr) return;
    for (const OSSL_ALGORITHM* a = algs; a->algorithm_names != nullptr; a++) {
      if (!HasName(a->algorithm_names, "ChaCha20-Poly1305")) continue;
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
          case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            dinit = OSSL_FUNC_cipher_decrypt_init(d);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            update = OSSL_FUNC_cipher_update(d);
            break;
          case OSSL_FUNC_CIPHER_FINAL:
            final = OSSL_FUNC_cipher_final(d);
            break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            getParams = OSSL_FUNC_cipher_get_ctx_params(d);
            break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            setParams = OSSL_FUNC_cipher_set_ctx_params(d);
            break;
          default:
            break;
        }
      }
      break;
    }
    OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    usable = newctx != nullptr && freectx != nullptr && einit != nullptr && dinit != nullptr &&
             update != nullptr && final != nullptr && getParams != nullptr && setParams != nullptr;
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

const ChaChaProvider& Provider() {
  static const ChaChaProvider p;
  return p;
}

// A parameter array naming the 16-byte tag at `tag`: read after sealing,
// supplied before the final step of opening.
struct TagParam {
  OSSL_PARAM p[2];
  explicit TagParam(uint8_t* tag)
      : p{{OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, AeadTagSize,
           OSSL_PARAM_UNMODIFIED},
          OSSL_PARAM_END} {}
};

// One message on a provider context keyed for sealing: the nonce, the
// associated data, the text, then the tag.  Zero-length steps are skipped;
// they change nothing.
bool ProviderSeal(const ChaChaProvider& d, void* c, const uint8_t nonce[12], const uint8_t* ad,
                  size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  size_t n = 0;
  if (d.einit(c, nullptr, 0, nonce, ChaChaNonceSize, nullptr) != 1) return false;
  if (adlen > 0 && d.update(c, nullptr, &n, adlen, ad, adlen) != 1) return false;
  if (len > 0 && d.update(c, out, &n, len, in, len) != 1) return false;
  if (d.final(c, out + len, &n, AeadTagSize) != 1) return false;
  TagParam tag(out + len);
  return d.getParams(c, tag.p) == 1;
}

bool ProviderOpen(const ChaChaProvider& d, void* c, const uint8_t nonce[12], const uint8_t* ad,
                  size_t adlen, const uint8_t* in, size_t len, uint8_t* out) {
  size_t n = 0;
  // Taken before the text is decrypted: in place, `out` may run into it.
  uint8_t expected[AeadTagSize];
  memcpy(expected, in + len, AeadTagSize);
  if (d.dinit(c, nullptr, 0, nonce, ChaChaNonceSize, nullptr) != 1) return false;
  if (adlen > 0 && d.update(c, nullptr, &n, adlen, ad, adlen) != 1) return false;
  if (len > 0 && d.update(c, out, &n, len, in, len) != 1) return false;
  TagParam tag(expected);
  if (d.setParams(c, tag.p) != 1) return false;
  return d.final(c, out + len, &n, AeadTagSize) == 1;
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
  }
  SecureWipe(key_, sizeof(key_));
}

void* ChaChaKey::Claim(int* slot) const {
  const ChaChaProvider& d = Provider();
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
      void* c = d.newctx(d.provctx);
      int ok = c == nullptr ? 0
               : seal_      ? d.einit(c, key_, sizeof(key_), nullptr, 0, nullptr)
                            : d.dinit(c, key_, sizeof(key_), nullptr, 0, nullptr);
      if (ok != 1) {
        if (c != nullptr) d.freectx(c);
        s.busy.store(false, std::memory_order_release);
        return nullptr;
      }
      s.ctx = c;
    }
    *slot = i;
    return s.ctx;
  }
  return nullptr;
}

void ChaChaKey::Release(int slot) const {
  slots_[slot].busy.store(false, std::memory_order_release);
}

bool ChaChaKey::Seal(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in,
                     size_t len, uint8_t* out) const {
  int slot = 0;
  void* c = Claim(&slot);
  if (c == nullptr) return ChaChaSeal(key_, nonce, ad, adlen, in, len, out);
  bool ok = ProviderSeal(Provider(), c, nonce, ad, adlen, in, len, out);
  Release(slot);
  return ok;
}

bool ChaChaKey::Open(const uint8_t nonce[12], const uint8_t* ad, size_t adlen, const uint8_t* in,
                     size_t len, uint8_t* out) const {
  int slot = 0;
  void* c = Claim(&slot);
  if (c == nullptr) return ChaChaOpen(key_, nonce, ad, adlen, in, len, out);
  bool ok = ProviderOpen(Provider(), c, nonce, ad, adlen, in, len, out);
  Release(slot);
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
