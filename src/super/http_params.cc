/*
 * Turns raw request text into typed values for the HTTP handlers and fills in plain-text answers.
 * The readers are layered: the vertex reader calls the unsigned one, and the unsigned and float
 * readers call the string one, so a missing name is answered once, at the bottom, and callers just
 * pass nullopt on. They touch the answer only on failure, and a null answer makes that failure
 * silent. The gzip test stands apart and needs only the header value.
 */
#include "super/http_params.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/status.h"

namespace bm {

void WriteAnswer(HttpAnswer* w, int status, std::string body) {
  if (!w) return;
  w->status = status;
  w->body = std::move(body);
  w->content_type = "text/plain; charset=utf-8";
}

bool AcceptsGzip(std::string_view header) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Unset, refused and accepted must stay apart: "*, gzip;q=0" gives any = true and gzip = false,
  // and the explicit refusal wins in either order.
  std::optional<bool> gzip, any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    const std::string coding = lower(trim(item.substr(0, semi)));
    bool ok = true;
    // Parameters: only q matters; q=0 (0.0, 0.000) refuses the coding.
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
         !params.empty();) {
      size_t next = params.find(';');
      const std::string p = lower(trim(params.substr(0, next)));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.rfind("q=", 0) == 0) {
        char* end = nullptr;
        double q = std::strtod(p.c_str() + 2, &end);
        // A q without a number, as in "q=", refuses the coding just like q=0.
        ok = end != p.c_str() + 2 && q > 0;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = ok;
    if (coding == "*") any = ok;
  }
  return gzip.value_or(any.value_or(false));
}

std::optional<std::string> extractParamsStr(const QueryParams& p, const std::string& name,
                                            HttpAnswer* w) {
  const std::string* v = FindParam(p, name);
  if (!v) {
    WriteAnswer(w, 400, "Paramater " + name + ": Missing paramater.");
    return std::nullopt;
  }
  return *v;
}

std::optional<uint64_t> extractParamsUint(const QueryParams& p, const std::string& name, int bits,
                                          HttpAnswer* w) {
  auto s = extractParamsStr(p, name, w);
  if (!s) return std::nullopt;
  auto fail = [&]() -> std::optional<uint64_t> {
    WriteAnswer(w, 400,
                StrFormat("Paramater %s: Can't convert to type uint%d", name.c_str(), bits));
    return std::nullopt;
  };
  // UINT64_MAX has 20 digits; longer text is refused even when the excess is leading zeros.
  if (s->empty() || s->size() > 20) return fail();
  uint64_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return fail();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently: after 1844674407370955161
    // a digit 5 still fits, a 6 does not.
    if (v > (UINT64_MAX - d) / 10) return fail();
    v = v * 10 + d;
  }
  // Shifting by 64 would be undefined, hence the guard. With 16 bits, 65535 leaves 0 and passes,
  // 65536 leaves 1 and fails.
  if (bits < 64 && v >> bits) return fail();
  return v;
}

std::optional<double> extractParamsFloat(const QueryParams& p, const std::string& name, int bits,
                                         HttpAnswer* w) {
  auto s = extractParamsStr(p, name, w);
  if (!s) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = s->empty() ? 0 : std::strtod(s->c_str(), &end);
  // strtod skips leading blanks and stops at the first bad character, so both are checked here.
  // The empty test comes first because end is still null in that case.
  if (s->empty() || end != s->c_str() + s->size() || errno == ERANGE || !std::isfinite(v) ||
      std::isspace(static_cast<unsigned char>((*s)[0]))) {
    WriteAnswer(w, 400,
                StrFormat("Paramater %s: Can't convert to type float%d", name.c_str(), bits));
    return std::nullopt;
  }
  return v;
}

std::optional<Vertex> extractParamsVertex(const QueryParams& p, const std::string& name,
                                          HttpAnswer* w) {
  auto v = extractParamsUint(p, name, 16, w);
  if (!v) return std::nullopt;
  return static_cast<Vertex>(*v);
}

}  // namespace bm
