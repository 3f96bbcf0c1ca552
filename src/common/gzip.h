// gzip streams (RFC 1952), used for report bodies posted over HTTP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace bm {

// One gzip member at zlib's compression `level` (1 fastest to 9 smallest;
// -1 zlib's default).
std::string Gzip(std::string_view data, int level = -1);

// Decompresses a whole gzip stream (one or more members).  A bad header, a
// bad checksum, a truncated stream or trailing garbage is an error, and so
// is output larger than `max_size` (the input usually comes from the
// network; a small body can expand enormously).
constexpr size_t kGUzipDefaultLimit = 64u << 20;
Result<std::string> GUzip(std::string_view data, size_t max_size = kGUzipDefaultLimit);

}  // namespace bm
