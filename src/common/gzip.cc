/*
 * Compresses a buffer into one gzip member and expands one or more members back, entirely in
 * memory through zlib. Compression sizes its output in advance and needs a single deflate call.
 * Expansion cannot know its size, so it moves pieces through a stack buffer, checks the limit
 * after each one and turns zlib's result codes into Status messages.
 */
#include "common/gzip.h"

#include <zlib.h>

namespace bm {
namespace {

constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper

}  // namespace

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // deflateInit2 rejects levels outside this range, so they fall back to the default.
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) level = Z_DEFAULT_COMPRESSION;
  deflateInit2(&zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound guarantees room for the whole stream in one call.
  deflate(&zs, Z_FINISH);
  // The bound is usually larger than the real stream, so the unused tail is cut off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> GUzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return Status::Error("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  Status err;
  bool member_done = false;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    // The check follows the append, so the output can pass the limit by at most one 16384-byte
    // buffer before the loop stops. Exactly max_size bytes are accepted.
    if (out.size() > max_size) {
      err =
          Status::Invalid("gzip: decompressed data exceeds " + std::to_string(max_size) + " bytes");
      break;
    }
    if (rc == Z_STREAM_END) {
      member_done = true;
      // Leftover input is treated as the next member. inflateReset keeps the input position, so
      // trailing garbage fails there as a bad header.
      if (zs.avail_in == 0) break;
      // Another member follows.
      inflateReset(&zs);
      member_done = false;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string why = zs.msg ? zs.msg : "corrupt data";
      // zlib reports all of these as Z_DATA_ERROR, so only the message text tells a bad header or
      // checksum from corrupt compressed data.
      if (why == "incorrect header check" || why == "unknown compression method") {
        err = Status::Invalid("gzip: invalid header");
      } else if (why == "incorrect data check" || why == "incorrect length check") {
        err = Status::Invalid("gzip: invalid checksum");
      } else {
        err = Status::Invalid("flate: " + why);
      }
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = Status::Error("gzip: out of memory");
      break;
    }
    // Z_OK with a full output buffer may still have output pending, so only spare room together
    // with no input left counts as truncation.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      // No progress possible: the input ended inside a member.
      err = Status::Invalid("unexpected EOF");
      break;
    }
  }
  inflateEnd(&zs);
  if (!err.ok()) return err;
  if (!member_done) return Status::Invalid("unexpected EOF");
  return out;
}

}  // namespace bm
