#include "noise/keys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

#include "noise/crypto.h"

namespace bm {
namespace {

std::string Hex(const uint8_t* p, size_t n) { return EncodeHex(p, n); }

TEST(KeysTest, X25519MatchesKnownVectorsAndAgrees) {
  // Alice's and Bob's keys from the X25519 reference test vectors.
  auto a =
      NoisePrivateKey::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b =
      NoisePrivateKey::FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->PublicKey().ToHex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(b->PublicKey().ToHex(),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  uint8_t k1[32], k2[32];
  ASSERT_TRUE(X25519(k1, a->data(), b->PublicKey().data()));
  ASSERT_TRUE(X25519(k2, b->data(), a->PublicKey().data()));
  EXPECT_EQ(Hex(k1, 32), Hex(k2, 32));
  // A low-order point gives no usable secret.
  uint8_t zeroPoint[32] = {};
  EXPECT_FALSE(X25519(k1, a->data(), zeroPoint));
  EXPECT_EQ(Hex(k1, 32), std::string(64, '0'));
}

TEST(KeysTest, HexForms) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    std::string err;  // empty: success
  } cases[] = {
      {good, ""},
      {std::string(64, 'A'), ""},
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {std::string(62, 'a') + "zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string(62, 'a'), "hex string does not fit the slice"},
      {std::string(66, 'a'), "hex string does not fit the slice"},
      {"", "hex string does not fit the slice"},
  };
  for (const auto& c : cases) {
    auto pk = NoisePublicKey::FromHex(c.text);
    auto psk = NoisePresharedKey::FromHex(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(pk.ok()) << c.text;
      EXPECT_EQ(pk->ToHex(), std::string(64, 'a'));
      EXPECT_TRUE(psk.ok());
    } else {
      ASSERT_FALSE(pk.ok()) << c.text;
      EXPECT_EQ(pk.status().message(), c.err);
      EXPECT_EQ(psk.status().message(), c.err);
    }
  }
}

TEST(KeysTest, PrivateKeyClampingAndZero) {
  auto k = NoisePrivateKey::FromHex(std::string(64, 'f'));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[0], 0xf8);
  EXPECT_EQ((*k)[31], 0x7f);
  EXPECT_EQ((*k)[15], 0xff);

  // The all-zero key is the control socket's way of removing the key; it
  // must stay zero and not become a clamped (non-zero) key.
  auto z = NoisePrivateKey::FromMaybeZeroHex(std::string(64, '0'));
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->IsZero());
  auto nz = NoisePrivateKey::FromMaybeZeroHex(std::string(64, 'f'));
  ASSERT_TRUE(nz.ok());
  EXPECT_EQ((*nz)[0], 0xf8);
  EXPECT_FALSE(NoisePrivateKey::FromMaybeZeroHex("00").ok());

  auto c = NoisePrivateKey::FromHex(std::string(64, '0'));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->IsZero());  // clamping sets bit 254
}

TEST(KeysTest, Base64Forms) {
  auto kp = RandomKeyPair();
  ASSERT_TRUE(kp.ok());
  std::string text = kp->first.ToBase64();
  EXPECT_EQ(text.size(), 44u);
  auto back = NoisePrivateKey::FromBase64(text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Equals(kp->first));  // kept as written, not clamped
  EXPECT_EQ(back->PublicKey(), kp->second);

  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {text.substr(0, 43), "illegal base64 data at input byte 40"},
      {"!" + text.substr(1), "illegal base64 data at input byte 0"},
      {EncodeBase64(reinterpret_cast<const uint8_t*>("0123456789012345678901234567890123"), 33),
       "key must be 32 bytes, got 33 bytes"},
      {"", "key must be 32 bytes, got 0 bytes"},
  };
  for (const auto& c : cases) {
    auto r = NoisePublicKey::FromBase64(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.err) << c.text;
  }
  for (size_t n = 0; n < 8; n++) {
    std::string raw = "abcdefgh";
    raw.resize(n);
    auto dec = DecodeBase64(EncodeBase64(reinterpret_cast<const uint8_t*>(raw.data()), n));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, raw);
  }
}

TEST(KeysTest, ZeroAndEquality) {
  NoisePresharedKey z;
  EXPECT_TRUE(z.IsZero());
  auto p = RandomPSK();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->IsZero());
  NoisePresharedKey q = *p;
  EXPECT_TRUE(q.Equals(*p));
  q[31] ^= 1;
  EXPECT_FALSE(q.Equals(*p));
  q.Wipe();
  EXPECT_TRUE(q.IsZero());
}

TEST(CryptoTest, Blake2sAndHmac) {
  uint8_t out[32];
  Blake2s256(out, "abc", 3);
  EXPECT_EQ(Hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  Blake2s256(out, "a", 1, "bc", 2);
  EXPECT_EQ(Hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  // Our HMAC against the library's generic HMAC over the same digest.
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7);
  const std::string msg = "the quick brown fox";
  HmacBlake2s(out, key, msg.data(), 10, msg.data() + 10, msg.size() - 10);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  uint8_t ref[32];
  size_t n = 0;
  ASSERT_EQ(EVP_MAC_init(ctx, key, 32, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EVP_MAC_final(ctx, ref, &n, sizeof(ref));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_EQ(Hex(out, 32), Hex(ref, 32));

  // KDF outputs chain: KDF2's first output equals KDF1's.
  uint8_t a[32], b[32], c[32], d[32], e[32], f[32];
  Kdf1(a, key, "in", 2);
  Kdf2(b, c, key, "in", 2);
  Kdf3(d, e, f, key, "in", 2);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
  EXPECT_EQ(Hex(c, 32), Hex(e, 32));
  EXPECT_NE(Hex(e, 32), Hex(f, 32));
}

TEST(CryptoTest, AeadRoundTripAndTamper) {
  uint8_t key[32] = {1, 2, 3};
  uint8_t nonce12[12] = {};
  uint8_t nonce24[24] = {9};
  const uint8_t ad[3] = {'a', 'd', '!'};
  for (bool x : {false, true}) {
    uint8_t buf[64 + 16];
    for (int i = 0; i < 64; i++) buf[i] = static_cast<uint8_t>(i);
    auto seal = [&](uint8_t* b) {
      return x ? XChaChaSeal(key, nonce24, ad, 3, b, 64, b)
               : ChaChaSeal(key, nonce12, ad, 3, b, 64, b);
    };
    auto open = [&](uint8_t* b, size_t adlen) {
      return x ? XChaChaOpen(key, nonce24, ad, adlen, b, 64, b)
               : ChaChaOpen(key, nonce12, ad, adlen, b, 64, b);
    };
    ASSERT_TRUE(seal(buf));
    EXPECT_NE(buf[5], 5);
    uint8_t copy[sizeof(buf)];
    memcpy(copy, buf, sizeof(buf));
    ASSERT_TRUE(open(buf, 3));
    for (int i = 0; i < 64; i++) ASSERT_EQ(buf[i], i);
    memcpy(buf, copy, sizeof(buf));
    EXPECT_FALSE(open(buf, 2)) << "associated data is authenticated";
    memcpy(buf, copy, sizeof(buf));
    buf[70] ^= 1;
    EXPECT_FALSE(open(buf, 3)) << "tag is checked";
  }
}

// The worked AEAD example of RFC 8439 (section 2.8.2), through the per-call
// functions and through kept keys, in place.
TEST(CryptoTest, ChaChaKnownAnswer) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0x80 + i);
  const uint8_t nonce[12] = {7, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const uint8_t ad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  ChaChaKey sealer(key, true), opener(key, false);
  for (bool kept : {false, true}) {
    std::vector<uint8_t> buf(text.begin(), text.end());
    buf.resize(text.size() + AeadTagSize);
    ASSERT_TRUE(kept ? sealer.Seal(nonce, ad, sizeof(ad), buf.data(), text.size(), buf.data())
                     : ChaChaSeal(key, nonce, ad, sizeof(ad), buf.data(), text.size(), buf.data()));
    EXPECT_EQ(Hex(buf.data(), buf.size()), sealed) << "kept " << kept;
    ASSERT_TRUE(kept ? opener.Open(nonce, ad, sizeof(ad), buf.data(), text.size(), buf.data())
                     : ChaChaOpen(key, nonce, ad, sizeof(ad), buf.data(), text.size(), buf.data()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + text.size()), text) << "kept " << kept;
  }
}

// A kept key puts the AEAD together from the stream cipher and Poly1305,
// so it is held to the library's AEAD and to a second library: the same
// bytes for lengths on both sides of the 16-byte MAC block, the 64-byte
// cipher block and the kept key's own buffer sizes (stream taken in 4 KB
// calls, MAC input copied together up to 4 KB), with and without
// associated data, in place and into another buffer (which leaves the
// input as it was).  Every altered byte of the
// message, the tag or the associated data is refused, and the key keeps
// working after a refusal.
TEST(CryptoTest, ChaChaKeyMatchesReferences) {
  ASSERT_GE(sodium_init(), 0);
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(5 * i + 11);
  ChaChaKey sealer(key, true), opener(key, false);
  uint8_t ad[14];
  for (int i = 0; i < 14; i++) ad[i] = static_cast<uint8_t>(0xa0 + i);
  uint64_t counter = 0;
  for (size_t adlen : {size_t{0}, size_t{14}}) {
    for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 127, 129, 1400, 1418, 1452, 4032, 4033, 4064,
                       4065, 4097, 9000}) {
      for (bool inPlace : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "len " << len << " ad " << adlen << " in place " << inPlace);
        uint8_t nonce[12];
        TransportNonce(nonce, 0x0100000000000000ULL + counter++);
        std::vector<uint8_t> plain(len);
        for (size_t i = 0; i < len; i++) plain[i] = static_cast<uint8_t>(i * 31 + len);

        std::vector<uint8_t> old(plain), lib(len + AeadTagSize);
        old.resize(len + AeadTagSize);
        ASSERT_TRUE(ChaChaSeal(key, nonce, ad, adlen, old.data(), len, old.data()));
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(lib.data(), lib.data() + len,
                                                                     nullptr, plain.data(), len, ad,
                                                                     adlen, nullptr, nonce, key),
                  0);
        ASSERT_EQ(old, lib);

        std::vector<uint8_t> in(plain), out(len + AeadTagSize, 0xee);
        in.resize(len + AeadTagSize);
        uint8_t* dst = inPlace ? in.data() : out.data();
        ASSERT_TRUE(sealer.Seal(nonce, ad, adlen, in.data(), len, dst));
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + len + AeadTagSize), old);
        if (!inPlace) {
          EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in.begin())) << "input kept";
        }

        // Every byte of text and tag, and the first and last of the
        // associated data, altered in turn.
        for (size_t at = 0; at < len + AeadTagSize + (adlen > 0 ? 2 : 0); at++) {
          std::vector<uint8_t> bad(old), back(len + AeadTagSize);
          uint8_t badAd[14];
          memcpy(badAd, ad, sizeof(ad));
          if (at < len + AeadTagSize) {
            bad[at] ^= 0x40;
          } else {
            badAd[at == len + AeadTagSize ? 0 : adlen - 1] ^= 1;
          }
          uint8_t* to = inPlace ? bad.data() : back.data();
          ASSERT_FALSE(opener.Open(nonce, badAd, adlen, bad.data(), len, to)) << "byte " << at;
          if (len > 64 && at == 64) at = len - 1;  // the middle of a long text adds nothing
        }
        std::vector<uint8_t> back(len + AeadTagSize), sealedCopy(old);
        uint8_t* to = inPlace ? sealedCopy.data() : back.data();
        ASSERT_TRUE(opener.Open(nonce, ad, adlen, sealedCopy.data(), len, to));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), to));
        if (!inPlace) {
          EXPECT_EQ(sealedCopy, old) << "input kept";
        }
      }
    }
  }
}

// A key whose contexts are keyed once must give the bytes the per-call path
// gives, keep working after a message that fails to open, and stay right
// when more threads use it at once than it has contexts (the rest take the
// per-call path).
TEST(KeysTest, ChaChaKeyMatchesPerCallAead) {
  uint8_t key[32], nonce[12] = {0, 0, 0, 0, 7};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(3 * i + 1);
  const uint8_t ad[14] = {4, 1, 9};
  ChaChaKey sealer(key, true);
  ChaChaKey opener(key, false);
  for (size_t len : {size_t{0}, size_t{1}, size_t{64}, size_t{1400}}) {
    std::vector<uint8_t> a(len + 16), b(len + 16);
    for (size_t i = 0; i < len; i++) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(ChaChaSeal(key, nonce, ad, sizeof(ad), a.data(), len, a.data()));
    ASSERT_TRUE(sealer.Seal(nonce, ad, sizeof(ad), b.data(), len, b.data()));
    EXPECT_EQ(a, b) << len;
    std::vector<uint8_t> bad = b;
    bad[len] ^= 1;
    EXPECT_FALSE(opener.Open(nonce, ad, sizeof(ad), bad.data(), len, bad.data())) << len;
    ASSERT_TRUE(opener.Open(nonce, ad, sizeof(ad), b.data(), len, b.data())) << len;
    for (size_t i = 0; i < len; i++) ASSERT_EQ(b[i], static_cast<uint8_t>(i * 7));
    // A key used the wrong way round refuses.
    EXPECT_FALSE(opener.Seal(nonce, ad, sizeof(ad), b.data(), len, b.data())) << len;
    EXPECT_FALSE(sealer.Open(nonce, ad, sizeof(ad), a.data(), len, a.data())) << len;
  }

  constexpr int kThreads = ChaChaKey::kSlots + 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint8_t n[12] = {};
      for (int i = 0; i < 300; i++) {
        n[4] = static_cast<uint8_t>(t);
        n[5] = static_cast<uint8_t>(i);
        uint8_t msg[200 + 16], ref[200 + 16];
        for (int j = 0; j < 200; j++) msg[j] = ref[j] = static_cast<uint8_t>(t + i + j);
        bool ok = sealer.Seal(n, ad, sizeof(ad), msg, 200, msg) &&
                  ChaChaSeal(key, n, ad, sizeof(ad), ref, 200, ref) &&
                  memcmp(msg, ref, sizeof(msg)) == 0 &&
                  opener.Open(n, ad, sizeof(ad), msg, 200, msg) &&
                  msg[199] == ((t + i + 199) & 0xff);
        if (!ok) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace bm
