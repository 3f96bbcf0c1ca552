// Random bytes and texts.
//
// Everything comes from the kernel's cryptographic source (getrandom).  Keys,
// nonces, cookie secrets and session indices are drawn here, so there is no
// weaker fallback: if the kernel source ever fails, the process prints why
// and aborts rather than hand out predictable bytes.  `defaults` is accepted
// for interface compatibility with callers that pass a fallback text; no
// path uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bm {

// Fills `n` bytes at `p`; no allocation.  Thread-safe.  Aborts if the
// kernel's source fails.
void RandomFill(uint8_t* p, size_t n);

// `length` random bytes.
std::vector<uint8_t> RandomBytes(size_t length, const std::string& defaults = "");

// `length` characters: each random byte b becomes character b mod 62 of
// "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ".
std::string RandomStr(size_t length, const std::string& defaults = "");

}  // namespace bm
