// The edge's HTTP client for its super node's edge API: one request per
// call, each with its own connection and an overall time limit, the answer
// body capped in size.  "https://" base URLs are verified against the
// system's certificate store or a given CA file.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"

namespace bm {

struct HttpClientOptions {
  double timeout_s = 8;         // whole request
  std::string ca_file;          // https: CA bundle; empty: system store
  size_t max_body = 64u << 20;  // longer answers fail
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// Splits "http://host:port/base" into the origin ("http://host:port") and
// the base path ("/base", or "").  Only http and https are accepted.
Status SplitBaseURL(const std::string& url, std::string* origin, std::string* base_path);

// GET base_url + path + "?" + query.  Asks for a gzip-encoded answer and
// decodes it; `max_body` caps the decoded size.
Result<HttpReply> HttpGet(const std::string& base_url, const std::string& path,
                          const std::string& query, const HttpClientOptions& opt);
// POST of `body` with Content-Type application/octet-stream and
// Content-Encoding gzip (the body is already compressed).
Result<HttpReply> HttpPostGzip(const std::string& base_url, const std::string& path,
                               const std::string& query, const std::string& body,
                               const HttpClientOptions& opt);

}  // namespace bm
