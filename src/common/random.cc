#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

namespace bm {
namespace {

struct Fallback {
  std::mutex mu;
  std::mt19937_64 gen{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Fallback& TheFallback() {
  static Fallback f;
  return f;
}

// Returns false if the kernel source failed.
bool SystemRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  Fallback& f = TheFallback();
  std::lock_guard<std::mutex> lock(f.mu);
  f.gen.seed(seed);
}

void RandomFill(uint8_t* p, size_t n) {
  if (SystemRandom(p, n)) return;
  Fallback& f = TheFallback();
  std::lock_guard<std::mutex> lock(f.mu);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(f.gen());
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
