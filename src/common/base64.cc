#include "common/base64.h"

#include <openssl/crypto.h>

#include "common/logger.h"

namespace bm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, -1 otherwise.
int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status Illegal(size_t at) {
  return Status::Invalid("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collect quanta of four significant characters, remembering where each
  // came from so that errors point into the original text.
  int quad[4];
  size_t pos[4];
  int n = 0;
  bool done = false;  // padding seen: nothing but line breaks may follow
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return Illegal(i);
    if (c == '=') {
      // Padding is allowed only in the last two places of a quantum.
      if (n < 2) return Illegal(i);
      quad[n] = -2;
      pos[n++] = i;
    } else {
      int v = Value(c);
      if (v < 0) return Illegal(i);
      if (n > 0 && quad[n - 1] == -2) return Illegal(i);  // data after "="
      quad[n] = v;
      pos[n++] = i;
    }
    if (n < 4) continue;
    n = 0;
    if (quad[2] == -2 && quad[3] != -2) return Illegal(pos[3]);
    uint32_t v = (quad[0] << 18) | (quad[1] << 12);
    if (quad[2] == -2) {
      // One byte; the unused low bits must be zero for a canonical text.
      if (quad[1] & 0x0F) return Illegal(pos[1]);
      out += char(v >> 16);
      done = true;
    } else if (quad[3] == -2) {
      v |= quad[2] << 6;
      if (quad[2] & 0x03) return Illegal(pos[2]);
      out += char(v >> 16);
      out += char((v >> 8) & 0xFF);
      done = true;
    } else {
      v |= (quad[2] << 6) | quad[3];
      out += char(v >> 16);
      out += char((v >> 8) & 0xFF);
      out += char(v & 0xFF);
    }
  }
  if (n != 0) return Illegal(text.size());
  return out;
}

std::array<uint8_t, 32> ByteSlice2Byte32(std::string_view bytes) {
  if (bytes.size() != 32) StdoutWrite("Not a 32 len byte\n");
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < bytes.size() && i < out.size(); i++) out[i] = uint8_t(bytes[i]);
  return out;
}

Result<std::array<uint8_t, 32>> DecodeConfigKey(std::string_view text) {
  Result<std::string> raw = Base64Decode(text);
  if (!raw.ok()) {
    StdoutWrite("Error decode base64 " + raw.status().message() + "\n");
    return raw.status();
  }
  std::array<uint8_t, 32> key = ByteSlice2Byte32(*raw);
  // The text is usually a private or preshared key: leave no copy of it in
  // freed memory.
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

}  // namespace bm
