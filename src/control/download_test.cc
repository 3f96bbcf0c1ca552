// The edge's HTTP client: URL splitting (IPv6 literals included), HTTPS with
// a CA file, gzip-encoded answers, the size cap (also on what a small gzip
// answer expands to) and the refusal of an unverifiable certificate.
#include "control/download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/gzip.h"

namespace bm {
namespace {

TEST(DownloadTest, SplitBaseURL) {
  struct Case {
    std::string url, origin, base;
    bool ok;
  } cases[] = {
      {"http://10.0.0.1:3000/bm_api", "http://10.0.0.1:3000", "/bm_api", true},
      {"https://[fd00::1]:3000/api/", "https://[fd00::1]:3000", "/api", true},
      {"http://host", "http://host", "", true},
      {"ftp://host/x", "", "", false},
      {"host:3000", "", "", false},
      {"http:///x", "", "", false},
  };
  for (const Case& c : cases) {
    std::string origin, base;
    Status st = SplitBaseURL(c.url, &origin, &base);
    EXPECT_EQ(st.ok(), c.ok) << c.url << ": " << st.message();
    if (c.ok) {
      EXPECT_EQ(origin, c.origin);
      EXPECT_EQ(base, c.base);
    }
  }
}

class TlsServer {
 public:
  TlsServer() {
    char tmpl[] = "/tmp/bm_download_test_XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/c.pem";
    key = dir + "/k.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=localhost -addext "
                      "subjectAltName=IP:127.0.0.1,IP:::1 >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
    if (!ok) return;
    srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    srv->Get("/api/edge/nhtable", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"1\":{\"2\":2}}|" + req.get_param_value("State"), "application/json");
    });
    srv->Get("/api/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    // Already gzip-encoded, sent only to clients that ask for gzip: 16 MB
    // of zeros in a few KB.
    srv->Get("/api/zipped", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
        res.status = 406;
        return;
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(std::string(16u << 20, '\0')), "application/octet-stream");
    });
    port = srv->bind_to_any_port("::");
    thread = std::thread([this] { srv->listen_after_bind(); });
  }
  ~TlsServer() {
    if (srv) srv->stop();
    if (thread.joinable()) thread.join();
    std::system(("rm -rf " + dir).c_str());
  }
  std::string dir, cert, key;
  bool ok = false;
  int port = 0;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread thread;
};

TEST(DownloadTest, HttpsWithCAFileOverIPv6Literal) {
  TlsServer s;
  ASSERT_TRUE(s.ok);
  HttpClientOptions opt;
  opt.ca_file = s.cert;
  std::string base = "https://[::1]:" + std::to_string(s.port) + "/api";
  auto r = HttpGet(base, "/edge/nhtable", "State=abc", opt);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"1\":{\"2\":2}}|abc");

  // A gzip answer is decoded; the size cap counts the decoded bytes.
  auto zipped = HttpGet(base, "/zipped", "", opt);
  ASSERT_TRUE(zipped.ok()) << zipped.status().message();
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->body, std::string(16u << 20, '\0'));
  opt.max_body = 1u << 20;
  auto bomb = HttpGet(base, "/zipped", "", opt);
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.status().message(), "answer longer than the limit");

  // The size cap.
  opt.max_body = 1000;
  auto big = HttpGet(base, "/big", "", opt);
  EXPECT_FALSE(big.ok());

  // Without the CA file the self-made certificate is not trusted.
  HttpClientOptions untrusted;
  auto bad = HttpGet("https://127.0.0.1:" + std::to_string(s.port) + "/api", "/edge/nhtable",
                     "State=x", untrusted);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind(
                "the server's certificate is not trusted by the system's certificate store: ", 0),
            0u)
      << bad.status().message();
  // A CA file that cannot be read is named.
  HttpClientOptions missing;
  missing.ca_file = s.dir + "/absent.pem";
  auto gone = HttpGet(base, "/edge/nhtable", "State=x", missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.status().message().find(missing.ca_file), std::string::npos)
      << gone.status().message();
}

}  // namespace
}  // namespace bm
