#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bm {

void RandomFill(uint8_t* p, size_t n) {
  while (n > 0) {
    // Requests of up to 256 bytes are never cut short once the source is
    // initialised; larger ones may be, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Fatal: the kernel's random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::vector<uint8_t> RandomBytes(size_t length, const std::string& /*defaults*/) {
  std::vector<uint8_t> out(length);
  RandomFill(out.data(), out.size());
  return out;
}

std::string RandomStr(size_t length, const std::string& defaults) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> b = RandomBytes(length, defaults);
  std::string out(length, '0');
  for (size_t i = 0; i < length; i++) out[i] = kAlphabet[b[i] % 62];
  return out;
}

}  // namespace bm
