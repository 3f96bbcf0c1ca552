// Standard Base64 (RFC 4648 alphabet with "=" padding), the text form of
// keys in configuration files and HTTP bodies, and the conversion of a
// decoded key to a fixed 32-byte array.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace bm {

std::string Base64Encode(std::string_view bytes);
inline std::string Base64Encode(const uint8_t* p, size_t n) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Strict decoding: the length must be a multiple of four with correct
// padding and no stray characters (line breaks are skipped).  The error
// names the offending input byte: "illegal base64 data at input byte 7".
Result<std::string> Base64Decode(std::string_view text);

// Copies the first min(size, 32) bytes into a zeroed array.  When the size
// is not 32 it first prints "Not a 32 len byte" on standard output.
std::array<uint8_t, 32> ByteSlice2Byte32(std::string_view bytes);

// A key as written in a configuration file: Base64-decoded, then made 32
// bytes long by ByteSlice2Byte32.  A decoding error is printed as
// "Error decode base64 <error>" on standard output and returned.  Empty
// texts are the caller's to reject ("empty private key string", ...).
Result<std::array<uint8_t, 32>> DecodeConfigKey(std::string_view text);

}  // namespace bm
