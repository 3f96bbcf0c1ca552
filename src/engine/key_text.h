// Keys written as Base64 text in configuration files, and random keys.
#pragma once

#include <string>
#include <utility>

#include "common/status.h"
#include "noise/keys.h"

namespace bm {

// Standard Base64; at most 32 bytes are copied, the rest stays zero.  Empty
// text fails with "empty public key string" / "empty private key string".
// A decoding error is returned (the bytes decoded so far are not used).
Result<NoisePublicKey> Str2PubKey(const std::string& text);
Result<NoisePrivateKey> Str2PriKey(const std::string& text);
// Like Str2PubKey, for preshared keys; empty text gives the all-zero key.
Result<NoisePresharedKey> Str2PSKey(const std::string& text);

}  // namespace bm
