#include "super/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace bm {
namespace {

using Handler = HttpAnswer (SuperCore::*)(const HttpRequest&);

// Connections waiting to be accepted (the kernel caps it at somaxconn).
constexpr int kListenBacklog = 4096;

// A fixed pool of workers with a bounded backlog: when every worker is busy
// and the backlog is full the accepting thread waits, so a connection flood
// fills the kernel's listen queue instead of this process's memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t backlog) : backlog_(backlog) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { shutdown(); }
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> l(mu_);
    room_.wait(l, [this] { return jobs_.size() < backlog_ || stop_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_ && threads_.empty()) return;
      stop_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        ready_.wait(l, [this] { return !jobs_.empty() || stop_; });
        if (jobs_.empty()) return;  // stopping, backlog drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      fn();
    }
  }

  const size_t backlog_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

HttpRequest ToRequest(const httplib::Request& req) {
  HttpRequest r;
  size_t q = req.target.find('?');
  if (q != std::string::npos) r.query = ParseQuery(std::string_view(req.target).substr(q + 1));
  r.body = req.body;
  r.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  r.accept_gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
  // Form values: the body's (URL-encoded form in POST, PUT or PATCH) first,
  // then the query's.
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
      req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    r.form = ParseQuery(req.body);
  }
  r.form.insert(r.form.end(), r.query.begin(), r.query.end());
  return r;
}

// host and port of a normalised listen text (":3000", "1.2.3.4:3000",
// "[::1]:3000", "" for port 80 on all addresses).
Status SplitListen(const std::string& l, std::string* host, int* port) {
  if (l.empty()) {
    *host = "";
    *port = 80;
    return Status::OK();
  }
  size_t colon = l.rfind(':');
  if (colon == std::string::npos) return Status::Invalid("listen address without port: " + l);
  *host = l.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  std::string p = l.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    return Status::Invalid("bad listen port: " + l);
  }
  *port = std::stoi(p);
  return Status::OK();
}

}  // namespace

std::string HttpServer::NormalisePrefix(const std::string& p) {
  return !p.empty() && p[0] != '/' ? "/" + p : p;
}

std::string HttpServer::NormaliseListen(const std::string& l) {
  return !l.empty() && l[0] != ':' && l.find(':') == std::string::npos ? ":" + l : l;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(SuperCore* core, const HttpServerOptions& opt,
                                                      std::function<void(const Status&)> on_error) {
  const std::string prefix = NormalisePrefix(opt.prefix);
  const std::string edge = NormaliseListen(opt.edge_listen);
  const std::string manage = NormaliseListen(opt.manage_listen);
  const std::vector<std::pair<std::string, Handler>> edge_routes = {
      {"/edge/superparams", &SuperCore::edge_get_superparams},
      {"/edge/peerinfo", &SuperCore::edge_get_peerinfo},
      {"/edge/nhtable", &SuperCore::edge_get_nhtable},
      {"/edge/post/nodeinfo", &SuperCore::edge_post_nodeinfo},
  };
  const std::vector<std::pair<std::string, Handler>> manage_routes = {
      {"/manage/peer/add", &SuperCore::manage_peeradd},
      {"/manage/peer/del", &SuperCore::manage_peerdel},
      {"/manage/peer/update", &SuperCore::manage_peerupdate},
      {"/manage/super/state", &SuperCore::manage_get_peerstate},
      {"/manage/super/update", &SuperCore::manage_superupdate},
  };
  const bool tls = !opt.cert_file.empty() || !opt.key_file.empty();
  if (tls && (opt.cert_file.empty() || opt.key_file.empty())) {
    return Status::Invalid("HTTPS needs both a certificate file and a key file");
  }

  std::unique_ptr<HttpServer> s(new HttpServer());
  struct Plan {
    std::string listen;
    std::map<std::string, Handler> routes;
    bool edge, manage;
  };
  std::vector<Plan> plans;
  auto with_prefix = [&](const auto& routes, std::map<std::string, Handler>* out) {
    for (const auto& [path, h] : routes) (*out)[prefix + path] = h;
  };
  if (edge == manage) {
    Plan p{edge, {}, true, true};
    with_prefix(edge_routes, &p.routes);
    with_prefix(manage_routes, &p.routes);
    plans.push_back(std::move(p));
  } else {
    Plan e{edge, {}, true, false};
    with_prefix(edge_routes, &e.routes);
    plans.push_back(std::move(e));
    if (!manage.empty()) {
      Plan m{manage, {}, false, true};
      with_prefix(manage_routes, &m.routes);
      plans.push_back(std::move(m));
    }
  }

  for (Plan& plan : plans) {
    std::string host;
    int port = 0;
    BM_RETURN_IF_ERROR(SplitListen(plan.listen, &host, &port));
    std::unique_ptr<httplib::Server> srv;
    if (tls) {
      auto ssl = std::make_unique<httplib::SSLServer>(opt.cert_file.c_str(), opt.key_file.c_str());
      if (!ssl->is_valid()) {
        return Status::Invalid("HTTPS: cannot load certificate " + opt.cert_file + " and key " +
                               opt.key_file);
      }
      srv = std::move(ssl);
    } else {
      srv = std::make_unique<httplib::Server>();
    }
    srv->new_task_queue = [] { return new BoundedPool(16, 256); };
    srv->set_payload_max_length(SuperLimits::kMaxBody);
    srv->set_read_timeout(10, 0);
    srv->set_write_timeout(10, 0);
    srv->set_keep_alive_timeout(5);
    // The report's token signs the compressed bytes, and decompressing here
    // would not be size-capped: keep the body as sent.  The library would
    // also compress every answer itself when the client accepts it (again
    // for each download, and on top of a body that is already gzip): the
    // handlers choose the encoding, from the header noted in ToRequest.
    srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Content-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto routes = std::make_shared<std::map<std::string, Handler>>(std::move(plan.routes));
    auto dispatch = [core, routes](const httplib::Request& req, httplib::Response& res) {
      auto it = routes->find(req.path);
      if (it == routes->end()) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return;
      }
      HttpRequest request = ToRequest(req);
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      HttpAnswer a = (core->*(it->second))(request);
      res.status = a.status;
      const char* type =
          a.content_type.empty() ? "text/plain; charset=utf-8" : a.content_type.c_str();
      for (const auto& [name, value] : a.headers) res.set_header(name.c_str(), value);
      if (a.shared && !a.shared->empty()) {
        // Streamed from the shared bytes, which the lambda keeps alive.
        std::shared_ptr<const std::string> body = a.shared;
        res.set_content_provider(body->size(), type,
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(body->data() + offset, length);
                                 });
      } else {
        res.set_content(std::string(a.Body()), type);
      }
    };
    const std::string any = ".*";
    srv->Get(any, dispatch);
    srv->Post(any, dispatch);
    srv->Put(any, dispatch);
    srv->Patch(any, dispatch);
    srv->Delete(any, dispatch);
    srv->Options(any, dispatch);

    // The library's own socket options set SO_REUSEPORT, which would let a
    // second server bind the same port and take a share of the requests;
    // SO_REUSEADDR alone still allows a quick restart.  The socket is
    // noted to widen its listen queue below.
    auto sock = std::make_shared<int>(-1);
    srv->set_socket_options([sock](int fd) {
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      *sock = fd;
    });
    int bound = -1;
    std::vector<std::string> hosts =
        host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
    for (const std::string& h : hosts) {
      if (port == 0) {
        bound = srv->bind_to_any_port(h);
      } else {
        bound = srv->bind_to_port(h, port) ? port : -1;
      }
      if (bound > 0) break;
    }
    if (bound <= 0) {
      return Status::Error("listen tcp " + (plan.listen.empty() ? ":80" : plan.listen) +
                           ": cannot bind (address in use or not available)");
    }
    // Every edge asks for a new table as soon as it hears of it; the
    // library's listen queue of 5 would drop the connections of such a
    // burst beyond it, and their clients retry only a second or more
    // later.  Queued connections wait for the fixed pool instead.
    if (*sock >= 0) ::listen(*sock, kListenBacklog);
    if (plan.edge) s->edge_port_ = bound;
    if (plan.manage) s->manage_port_ = bound;
    Listener l;
    l.server = std::move(srv);
    httplib::Server* raw = l.server.get();
    std::string where = plan.listen;
    auto stopping = s->stopping_;
    l.thread = std::thread([raw, where, on_error, stopping] {
      if (!raw->listen_after_bind() && !stopping->load() && on_error) {
        on_error(Status::Error("HTTP server on " + (where.empty() ? ":80" : where) + " failed"));
      }
    });
    s->listeners_.push_back(std::move(l));
  }
  return s;
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  stopping_->store(true);
  for (Listener& l : listeners_) l.server->stop();
  for (Listener& l : listeners_) {
    if (l.thread.joinable()) l.thread.join();
  }
  listeners_.clear();
}

}  // namespace bm
