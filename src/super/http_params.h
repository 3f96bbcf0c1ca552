// A request as the super node's HTTP handlers see it, their answer, and the
// parameter readers shared by the edge and management APIs.
//
// Handlers do not depend on the HTTP library: the server turns each request
// into an HttpRequest and writes back the HttpAnswer, so the handlers can be
// driven directly by tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url_query.h"
#include "common/vertex.h"

namespace bm {

struct HttpRequest {
  QueryParams query;         // from the URL
  QueryParams form;          // form-encoded body values first, then the query's
  std::string body;          // raw bytes, never decompressed
  std::string remote;        // client address "ip:port", for log lines
  bool accept_gzip = false;  // the client takes gzip-encoded answers
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type;  // empty: none given
  // Bytes kept by the core and shared by many answers (a large download
  // made once per version); when set they are the body and `body` is
  // unused.  Sent without being copied.
  std::shared_ptr<const std::string> shared;
  // Further headers ("Content-Encoding", "Vary").
  std::vector<std::pair<std::string, std::string>> headers;

  std::string_view Body() const { return shared ? std::string_view(*shared) : body; }
};

// Whether an Accept-Encoding header value admits gzip ("gzip", "x-gzip" or
// "*", without q=0; an explicit gzip entry decides over "*").
bool AcceptsGzip(std::string_view accept_encoding);

// Fills `w` (when given) with a plain-text answer.
void WriteAnswer(HttpAnswer* w, int status, std::string body);

// The readers: each returns the value, or nullopt after answering 400 on
// `w` when `w` is given (no writer: an optional parameter, silently absent).
//   missing:      "Paramater <name>: Missing paramater."
//   bad number:   "Paramater <name>: Can't convert to type uint<bits>"
//                 "Paramater <name>: Can't convert to type float<bits>"
// The first value of a repeated name counts; an empty value is a value.
std::optional<std::string> extractParamsStr(const QueryParams& p, const std::string& name,
                                            HttpAnswer* w);
std::optional<uint64_t> extractParamsUint(const QueryParams& p, const std::string& name, int bits,
                                          HttpAnswer* w);
// Only finite numbers are accepted.
std::optional<double> extractParamsFloat(const QueryParams& p, const std::string& name, int bits,
                                         HttpAnswer* w);
std::optional<Vertex> extractParamsVertex(const QueryParams& p, const std::string& name,
                                          HttpAnswer* w);

}  // namespace bm
