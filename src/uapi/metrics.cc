/*
 * Renders the same node snapshots in two forms. For Prometheus the outer order is the metric
 * family and the inner one the node, because the format wants a family's samples together; a
 * Family object gathers the lines and writes them when its scope ends. For JSON the outer order is
 * the node, extending the object that NodeViewJson gives. Missing values differ too: the text
 * leaves the sample out, while the JSON added here writes null.
 */
#include "uapi/metrics.h"

#include <cinttypes>
#include <functional>

#include "common/status.h"

namespace bm {

namespace {

// Several peers of one node may be "unknown"; the public_key label added by PeerLabels keeps their
// series apart.
std::string PeerLabel(const PeerView& p) {
  if (!p.id) return "unknown";
  if (*p.id == NodeID_SuperNode) return "super";
  return std::to_string(*p.id);
}

// The id label is left out, not left empty, when the node has no ID.
std::string NodeLabels(const NodeMetrics& n) {
  std::string s = "node=\"" + PromEscape(n.node.name) + "\"";
  if (n.node.id) s += ",id=\"" + std::to_string(*n.node.id) + "\"";
  return s;
}

// Starts with the node's own labels, so peer series can be joined with node series. Base64 holds
// no quote, backslash or newline, so the key needs no escaping.
std::string PeerLabels(const NodeMetrics& n, const PeerView& p) {
  return NodeLabels(n) + ",peer=\"" + PeerLabel(p) + "\",public_key=\"" + p.public_key.ToBase64() +
         "\"";
}

std::string Num(double v) {
  // Integral values print without a fraction; others with enough digits.
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v < 1e15 && v > -1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  // Nine significant digits: 0.0015 stays 0.0015, and 0.1234567891 becomes 0.123456789.
  return StrFormat("%.9g", v);
}

// Collects one family: its header and every sample line.
class Family {
 public:
  Family(std::string* out, const char* name, const char* type, const char* help)
      : out_(out), name_(name), type_(type), help_(help) {}
  void Add(const std::string& labels, const std::string& value) {
    lines_ += name_ + "{" + labels + "} " + value + "\n";
  }
  // The text is appended here and not in Add, since only now is it known whether there are samples
  // to put a header on. Output order is therefore the order in which the objects are destroyed,
  // which is why each family below sits in its own block.
  ~Family() {
    // An empty family is left out altogether (no node has such samples).
    if (lines_.empty()) return;
    *out_ += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n" + lines_;
  }

 private:
  // Borrowed; the string must outlive this object, because the destructor writes to it.
  std::string* out_;
  std::string name_, type_, help_, lines_;
};

}  // namespace

// One pass over the input, so backslashes it inserts are not escaped again: a"b becomes a\"b.
std::string PromEscape(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      o += "\\\\";
    } else if (c == '"') {
      o += "\\\"";
    } else if (c == '\n') {
      o += "\\n";
    } else {
      o += c;
    }
  }
  return o;
}

std::string RenderPrometheus(const std::vector<NodeMetrics>& nodes, int64_t now_nano) {
  std::string out;
  using PeerValue = std::function<std::optional<std::string>(const PeerView&)>;
  // Renders one family across all nodes and their peers. A callback that returns nullopt drops
  // that peer's sample, and if every peer is dropped the family disappears with its header.
  auto per_peer = [&](const char* name, const char* type, const char* help, const PeerValue& f) {
    Family fam(&out, name, type, help);
    for (const NodeMetrics& n : nodes) {
      for (const PeerView& p : n.node.peers) {
        if (auto v = f(p)) fam.Add(PeerLabels(n, p), *v);
      }
    }
  };
  {
    // A node that is down still gets a sample of 0, which sets it apart from a node that is not
    // reported.
    Family f(&out, "brindlemar_up", "gauge", "Whether the node's engine is up (1) or down (0).");
    for (const NodeMetrics& n : nodes) f.Add(NodeLabels(n), n.up ? "1" : "0");
  }
  {
    Family f(&out, "brindlemar_listen_port", "gauge", "UDP port the node listens on.");
    for (const NodeMetrics& n : nodes) f.Add(NodeLabels(n), std::to_string(n.node.listen_port));
  }
  {
    Family f(&out, "brindlemar_peers", "gauge", "Peers the node has (super nodes included).");
    for (const NodeMetrics& n : nodes) f.Add(NodeLabels(n), std::to_string(n.node.peers.size()));
  }
  per_peer("brindlemar_peer_sent_bytes_total", "counter", "Bytes of datagrams sent to the peer.",
           [](const PeerView& p) { return std::to_string(p.tx_bytes); });
  per_peer("brindlemar_peer_received_bytes_total", "counter",
           "Bytes of authenticated datagrams received from the peer.",
           [](const PeerView& p) { return std::to_string(p.rx_bytes); });
  per_peer("brindlemar_peer_sent_packets_total", "counter", "Datagrams sent to the peer.",
           [](const PeerView& p) -> std::optional<std::string> {
             if (!p.tx_packets) return std::nullopt;
             return std::to_string(*p.tx_packets);
           });
  per_peer("brindlemar_peer_received_packets_total", "counter",
           "Authenticated datagrams received from the peer.",
           [](const PeerView& p) -> std::optional<std::string> {
             if (!p.rx_packets) return std::nullopt;
             return std::to_string(*p.rx_packets);
           });
  per_peer("brindlemar_peer_last_handshake_age_seconds", "gauge",
           "Seconds since the last completed handshake with the peer (absent: never).",
           [&](const PeerView& p) -> std::optional<std::string> {
             // Zero stands for no handshake yet; without this check the age would be counted from
             // 1970.
             if (p.last_handshake_nano == 0) return std::nullopt;
             // Clamped so that a handshake later than now_nano, say after a clock step, reads as 0
             // and not as a negative age.
             int64_t age = std::max<int64_t>(0, now_nano - p.last_handshake_nano);
             // The integer division cuts to whole milliseconds first: 12500000000 ns gives 12500,
             // printed as 12.5.
             return Num(static_cast<double>(age / 1000000) / 1000);
           });
  per_peer("brindlemar_peer_latency_seconds", "gauge",
           "Measured one-way latency to the peer (absent where not measured).",
           [](const PeerView& p) -> std::optional<std::string> {
             if (!p.latency_s) return std::nullopt;
             return Num(*p.latency_s);
           });
  per_peer("brindlemar_peer_persistent_keepalive_seconds", "gauge",
           "Persistent keepalive interval toward the peer (0: off).",
           [](const PeerView& p) { return std::to_string(p.persistent_keepalive); });
  per_peer("brindlemar_peer_has_endpoint", "gauge",
           "Whether the node knows an address for the peer.",
           [](const PeerView& p) { return std::string(p.endpoint.empty() ? "0" : "1"); });
  {
    Family f(&out, "brindlemar_route_next_hop", "gauge",
             "Next hop toward each destination in the installed table (value always 1).");
    for (const NodeMetrics& n : nodes) {
      for (const RouteView& r : n.routes) {
        // The information is in the labels, so a changed next hop shows up as a new series, not as
        // a new value.
        f.Add(NodeLabels(n) + ",destination=\"" + std::to_string(r.destination) + "\",next_hop=\"" +
                  VertexToString(r.next_hop) + "\"",
              "1");
      }
    }
  }
  {
    Family f(&out, "brindlemar_route_distance_seconds", "gauge",
             "Path latency toward each destination in the installed table.");
    for (const NodeMetrics& n : nodes) {
      for (const RouteView& r : n.routes) {
        // A route without a distance still appears in the next-hop family above.
        if (r.distance_s) {
          f.Add(NodeLabels(n) + ",destination=\"" + std::to_string(r.destination) + "\"",
                Num(*r.distance_s));
        }
      }
    }
  }
  {
    Family f(&out, "brindlemar_l2fib_entries", "gauge", "MAC addresses learnt by the node.");
    for (const NodeMetrics& n : nodes) f.Add(NodeLabels(n), std::to_string(n.l2fib_entries));
  }
  {
    Family f(&out, "brindlemar_relayed_packets_total", "counter",
             "Packets the node relayed toward another node.");
    for (const NodeMetrics& n : nodes) {
      // A node that does not count relayed packets gets no sample, so it cannot be mistaken for
      // one that relayed none.
      if (n.relayed) f.Add(NodeLabels(n), std::to_string(*n.relayed));
    }
  }
  {
    Family f(&out, "brindlemar_dropped_packets_total", "counter",
             "Packets the node dropped, by cause.");
    for (const NodeMetrics& n : nodes) {
      for (const auto& [reason, count] : n.dropped) {
        // The reason is free text in the snapshot, so it is escaped like the node name.
        f.Add(NodeLabels(n) + ",reason=\"" + PromEscape(reason) + "\"", std::to_string(count));
      }
    }
  }
  return out;
}

nlohmann::json StatusJson(const std::vector<NodeMetrics>& nodes, int64_t now_nano) {
  using json = nlohmann::json;
  json arr = json::array();
  for (const NodeMetrics& n : nodes) {
    json j = NodeViewJson(n.node, now_nano);
    j["up"] = n.up;
    // Created as an array so that a node without routes prints [] and not null; the object for the
    // drop counts below does the same with {}.
    json routes = json::array();
    for (const RouteView& r : n.routes) {
      json rj = {{"destination", r.destination}, {"next_hop", r.next_hop}};
      // The key is written even without a distance, so readers can rely on it being there.
      rj["distance_seconds"] = r.distance_s ? json(*r.distance_s) : json(nullptr);
      routes.push_back(std::move(rj));
    }
    j["routes"] = std::move(routes);
    j["l2fib_entries"] = n.l2fib_entries;
    j["relayed"] = n.relayed ? json(*n.relayed) : json(nullptr);
    json dropped = json::object();
    // Keyed by reason, so a reason listed twice would keep only its last count.
    for (const auto& [reason, count] : n.dropped) dropped[reason] = count;
    j["dropped"] = std::move(dropped);
    arr.push_back(std::move(j));
  }
  return json{{"nodes", std::move(arr)}};
}

}  // namespace bm
