/*
 * Finds the shortest scientific text first, then uses its exponent to choose the form: 123456 has
 * exponent 5 and is rewritten as positional, 1e+06 stays.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bm {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', sci.ptr - buf));
  int exp = 0;
  if (e) {
    const char* p = e + 1;
    // from_chars accepts a minus sign but not a plus.
    if (*p == '+') p++;
    std::from_chars(p, sci.ptr, exp);
  }
  if (exp < -4 || exp >= 6) return std::string(buf, sci.ptr);
  auto fix = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace bm
