// Shared checks for the control-record fuzz targets: decoding arbitrary
// bytes must never crash, and whatever decodes must re-encode to a form that
// decodes to the same thing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/api.h"
#include "wire/messages.h"

namespace bm::fuzz {

inline std::string_view Input(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline void Require(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void TextForm(const T& v) {
  if constexpr (requires { v.ToString(); }) {
    Require(!v.ToString().empty());
  }
}

// Binary records: parse, then GetByte(parsed) must parse back and encode to
// the same bytes (maps encode in key order, so this is deterministic).
template <typename ParseFn>
void CheckBinary(const uint8_t* data, size_t size, ParseFn parse) {
  auto r = parse(Input(data, size));
  if (!r.ok()) return;
  TextForm(*r);
  std::string once = GetByte(*r);
  auto again = parse(once);
  Require(again.ok());
  Require(GetByte(*again) == once);
}

// JSON records: parse, serialise, parse again, serialise to the same text.
template <typename ParseFn, typename DumpFn>
void CheckJson(const uint8_t* data, size_t size, ParseFn parse, DumpFn dump) {
  auto r = parse(Input(data, size));
  if (!r.ok()) return;
  std::string once = dump(*r);
  auto again = parse(once);
  Require(again.ok());
  Require(dump(*again) == once);
}

}  // namespace bm::fuzz
