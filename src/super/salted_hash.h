// State hashes of the data sets a super node serves: the MD5 digest of the
// data set's canonical JSON text followed by a per-process salt, as 32
// lower-case hexadecimal characters.  Edges never compute them; they only
// echo them back.  The salt is new on every start, so every hash changes
// when the super node restarts and every edge downloads everything again.
#pragma once

#include <string>
#include <string_view>

namespace bm {

// 32 characters of [0-9a-zA-Z] from the system's random source.
std::string NewHashSalt();

std::string SaltedStateHash(std::string_view json, std::string_view salt);

}  // namespace bm
