// Random bytes and texts.
//
// Everything comes from the kernel's cryptographic source.  Only if that
// source fails (which it does not on any supported kernel) do the functions
// fall back to a process-wide pseudo-random generator, which the entry point
// seeds with the clock at start.  `defaults` is accepted for interface
// compatibility with callers that pass a fallback text; no path uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bm {

// Seeds the fallback generator (the entry point passes the Unix time in
// nanoseconds).  Thread-safe.
void SeedRandom(uint64_t seed);

// Fills `n` bytes at `p`; no allocation.  Thread-safe.
void RandomFill(uint8_t* p, size_t n);

// `length` random bytes.
std::vector<uint8_t> RandomBytes(size_t length, const std::string& defaults = "");

// `length` characters: each random byte b becomes character b mod 62 of
// "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ".
std::string RandomStr(size_t length, const std::string& defaults = "");

}  // namespace bm
