#include "super/http_params.h"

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
  if (s->empty() || s->size() > 20) return fail();
  uint64_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return fail();
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail();
    v = v * 10 + d;
  }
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
