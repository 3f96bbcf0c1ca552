/*
 * Performs one HTTP request per call and shares no state between calls. SplitBaseURL checks the
 * URL and parts the origin from the base path, NewClient turns the origin into a plain or TLS
 * client, and the request goes to the base path plus the caller's path and query. A request
 * without a response is worded by TransportError. Once a response has arrived the result is ok
 * whatever its HTTP status, so callers must check the status of the reply, for a 404 as much as
 * for a redirect.
 */
#include "control/download.h"

#include <httplib.h>

#include <chrono>

namespace bm {
namespace {

// The library's own URL parser takes only decimal digits inside brackets,
// so IPv6 literals like [fd00::1] are split here.
Result<std::unique_ptr<httplib::ClientImpl>> NewClient(const std::string& origin,
                                                       const HttpClientOptions& opt) {
  // The origin must have passed SplitBaseURL: the code relies on "://" being present and treats
  // whatever is not https as plain HTTP.
  const bool tls = origin.rfind("https://", 0) == 0;
  std::string hostport = origin.substr(origin.find("://") + 3), host;
  int port = tls ? 443 : 80;
  size_t colon = hostport.rfind(':');
  // The last colon may lie inside an IPv6 literal, so it is searched again from the closing
  // bracket. In "[fd00::1]:3000" the bracket is at 8, the host is "fd00::1" and the colon is at 9.
  // In "[fd00::1]" the new search finds none, and the default port stays.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return Status::Invalid("bad host in URL: " + origin);
    host = hostport.substr(1, close - 1);
    colon = hostport.find(':', close);
  } else {
    host = hostport.substr(0, colon);
  }
  if (colon != std::string::npos) {
    std::string p = hostport.substr(colon + 1);
    // The order matters: the length and digit tests come first so that std::stoi cannot throw. At
    // most five digits, 99999, reach it, and the last test then refuses 65536 and above.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 65535) {
      return Status::Invalid("bad port in URL: " + origin);
    }
    port = std::stoi(p);
  }
  std::unique_ptr<httplib::ClientImpl> c;
  if (tls) {
    c = std::make_unique<httplib::SSLClient>(host, port);
  } else {
    c = std::make_unique<httplib::ClientImpl>(host, port);
  }
  // Splits fractional seconds: 2.5 becomes 2 s and 500000 us. These limits apply to single
  // connection, read and write waits, so a slow trickle of data could outlast them; HttpGet adds
  // its own deadline for that.
  time_t sec = static_cast<time_t>(opt.timeout_s);
  time_t usec = static_cast<time_t>((opt.timeout_s - static_cast<double>(sec)) * 1e6);
  c->set_connection_timeout(sec, usec);
  c->set_read_timeout(sec, usec);
  c->set_write_timeout(sec, usec);
  c->set_keep_alive(false);
  // A redirect is not followed; its 3xx status reaches the caller as the reply.
  c->set_follow_location(false);
  if (tls) {
    c->enable_server_certificate_verification(true);
    if (!opt.ca_file.empty()) c->set_ca_cert_path(opt.ca_file.c_str());
  }
  return c;
}

Status TransportError(httplib::ClientImpl* cli, const HttpClientOptions& opt, httplib::Error e,
                      bool too_long, bool timed_out) {
  // The flags are tested before the library's error, because a receiver that returns false makes
  // the library report a mere cancellation, which would hide the reason.
  if (too_long) return Status::Invalid("answer longer than the limit");
  if (timed_out) return Status::Timeout("request timed out");
  // Certificate problems say what was checked against what, so that an
  // operator sees at once which file or setting to fix.
  const std::string trust =
      opt.ca_file.empty() ? "the system's certificate store" : "the CA file " + opt.ca_file;
  if (e == httplib::Error::SSLServerVerification) {
    std::string why;
    // NewClient returns the base type, so the cast is needed to reach the OpenSSL result. The
    // detail is left out when that result is X509_V_OK.
    if (auto* tls = dynamic_cast<httplib::SSLClient*>(cli)) {
      long v = tls->get_openssl_verify_result();
      if (v != X509_V_OK) why = std::string(": ") + X509_verify_cert_error_string(v);
    }
    return Status::Error("the server's certificate is not trusted by " + trust + why);
  }
  if (e == httplib::Error::SSLLoadingCerts) {
    return Status::Error("cannot load " + trust + " to verify the server");
  }
  return Status::Error(httplib::to_string(e));
}

}  // namespace

// The search for the path starts after "://", so the slashes of the scheme are not taken for it.
// Trailing slashes are dropped so that appending a path that starts with "/" gives no double
// slash. The scheme is compared case-sensitively. The outputs may have been written even when an
// error is returned.
Status SplitBaseURL(const std::string& url, std::string* origin, std::string* base_path) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Status::Invalid("not an http(s) URL: " + url);
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") {
    return Status::Invalid("unsupported URL scheme: " + scheme);
  }
  size_t path = url.find('/', scheme_end + 3);
  *origin = url.substr(0, path);
  *base_path = path == std::string::npos ? "" : url.substr(path);
  if (origin->size() == scheme_end + 3) return Status::Invalid("URL without host: " + url);
  while (!base_path->empty() && base_path->back() == '/') base_path->pop_back();
  return Status::OK();
}

Result<HttpReply> HttpGet(const std::string& base_url, const std::string& path,
                          const std::string& query, const HttpClientOptions& opt) {
  std::string origin, base;
  BM_RETURN_IF_ERROR(SplitBaseURL(base_url, &origin, &base));
  auto made = NewClient(origin, opt);
  if (!made.ok()) return made.status();
  auto& cli = *made;
  HttpReply reply;
  bool too_long = false, timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<int64_t>(opt.timeout_s * 1e6));
  std::string target = base + path + (query.empty() ? "" : "?" + query);
  // The table of a large network is megabytes of text that compresses
  // several times; the client library undoes the encoding before the
  // receiver below sees the bytes.
  httplib::Headers headers{{"Accept-Encoding", "gzip"}};
  // Each chunk is checked before it is appended, so the body never grows past max_body: with a
  // limit of 1000 and 900 bytes held, 100 more are accepted and 101 abort the transfer. The
  // deadline is looked at only when data arrives; a silent connection is ended by the read
  // timeout.
  auto res = cli->Get(target.c_str(), headers, [&](const char* data, size_t n) {
    if (reply.body.size() + n > opt.max_body) {
      too_long = true;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      return false;
    }
    reply.body.append(data, n);
    return true;
  });
  if (!res) return TransportError(cli.get(), opt, res.error(), too_long, timed_out);
  reply.status = res->status;
  return reply;
}

Result<HttpReply> HttpPostGzip(const std::string& base_url, const std::string& path,
                               const std::string& query, const std::string& body,
                               const HttpClientOptions& opt) {
  std::string origin, base;
  BM_RETURN_IF_ERROR(SplitBaseURL(base_url, &origin, &base));
  auto made = NewClient(origin, opt);
  if (!made.ok()) return made.status();
  auto& cli = *made;
  std::string target = base + path + (query.empty() ? "" : "?" + query);
  auto res = cli->Post(target.c_str(), httplib::Headers{{"Content-Encoding", "gzip"}}, body,
                       "application/octet-stream");
  // No receiver runs here that could stop the transfer, so both flags are false and the library's
  // error decides the text.
  if (!res) return TransportError(cli.get(), opt, res.error(), false, false);
  HttpReply reply;
  reply.status = res->status;
  reply.body = res->body.substr(0, opt.max_body);
  return reply;
}

}  // namespace bm
