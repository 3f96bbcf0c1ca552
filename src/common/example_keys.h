// The keys of the built-in example network.
//
// `-example` prints them, so they are known to everyone: fine for a demo on
// loopback, never for a real network.  The configuration checks refuse the
// example's private keys and warn about its public and preshared keys.
//
// They form one consistent network: edge 1's private key belongs to the
// super example's Node_01, the super's V4/V6 private keys to the edge's
// PubKeyV4/V6, and the preshared keys match on both sides.
#pragma once

#include <string>

namespace bm::example_keys {

inline constexpr const char* kNode1Priv = "CIpK4MPzXy2gAzQDv/JjTXxuRmwRPubCBKijmuGZj3s=";
inline constexpr const char* kNode1Pub = "LraEjxLEt/rAUYSS6yyilrulq891P075EiGU1c+zdTQ=";
inline constexpr const char* kNode2Priv = "wNzjhvr/NisJZna111S0Dkz6qI/RA/9zL/irl1wRsV8=";
inline constexpr const char* kNode2Pub = "JEAasIwlPK3KPp+ntxa4baF/FUEe0ASYlmkujMwMmTA=";
inline constexpr const char* kSuperV4Priv = "sPkhD3yaagWReCtN1/mmoUX4+iWpgGdzkW5xU3G2wHE=";
inline constexpr const char* kSuperV4Pub = "oiO40vRqnrl7HmA4hq5Ux5UUC0DL3p5ZDOrz16Xq8gc=";
inline constexpr const char* kSuperV6Priv = "uCBYazEWb+OsAunr/Hho0sfYzAjRmB/ergYKycue3mI=";
inline constexpr const char* kSuperV6Pub = "BcjPEbI+oHyld5O10Q/WOnpoJdqpig649g2mmeTmzDs=";
inline constexpr const char* kNode1PSK = "/zPk+U23ZJv8/WNf9Mh+xt2u+e4c69fG3igheOJPlXQ=";
inline constexpr const char* kNode2PSK = "ta+IuQym544ZMtUWtGJdfUohNgNvHX/E8u5LmFEOM9w=";

}  // namespace bm::example_keys

namespace bm {

// Whether `base64_key` is one of the example's private keys.
bool IsExamplePrivateKey(const std::string& base64_key);
// Whether `base64_key` is any of the example's keys (private, public or
// preshared).
bool IsExampleKey(const std::string& base64_key);

}  // namespace bm
