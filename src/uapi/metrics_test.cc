/*
 * Checks both renderings of one fixed pair of nodes. The first node fills nearly every field and
 * the second leaves the optional ones out, so the same data covers values that must appear and
 * values that must not. One test parses the Prometheus text line by line for its structure,
 * another looks for exact samples, and the last reads the JSON back through its keys. Time is a
 * constant, which makes the expected ages exact.
 */
#include "uapi/metrics.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <sstream>

namespace bm {
namespace {

// Distinct public keys for the samples.
NoisePublicKey KeyOf(uint8_t b) {
  // The bytes are fixed, so calling this again with the same number gives the same key, and the
  // tests can rebuild the labels they expect.
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return NoisePrivateKey::FromBytes(raw.data()).PublicKey();
}

constexpr int64_t kSec = 1000000000;
constexpr int64_t kNow = 1700000100 * kSec;

std::vector<NodeMetrics> TwoNodes() {
  NodeMetrics a;
  // Holds all three characters that PromEscape treats specially: a quote, a backslash and a
  // newline.
  a.node.name = "edge\"A\\\n";  // escaping
  a.node.id = 1;
  a.node.listen_port = 3000;
  a.up = true;
  PeerView p2;
  p2.public_key = KeyOf(2);
  p2.id = 2;
  p2.endpoint = "10.0.0.2:3000";
  p2.tx_bytes = 100;
  p2.rx_bytes = 200;
  // 12500 ms before kNow, so the age must print as 12.5.
  p2.last_handshake_nano = kNow - 12500LL * 1000000;
  p2.latency_s = 0.0015;
  // Has only a key: no ID, handshake or latency. It gets the "unknown" label and serves the checks
  // for absent samples.
  PeerView never;
  never.public_key = KeyOf(9);
  a.node.peers = {p2, never};
  // The second route has no distance, so it must show up among the next hops but not among the
  // distances.
  a.routes = {{2, 2, 0.0015}, {3, 2, std::nullopt}};
  a.l2fib_entries = 4;
  a.relayed = 17;
  a.dropped = {{"no_route", 3}, {"ttl", 1}};
  // Left down, with no routes and no relay count, to exercise the defaults.
  NodeMetrics b;
  b.node.name = "B";
  b.node.id = 2;
  PeerView sup;
  sup.public_key = KeyOf(5);
  sup.id = NodeID_SuperNode;
  sup.persistent_keepalive = 25;
  b.node.peers = {sup};
  return {a, b};
}

// Checks the text format's grammar: each family's HELP and TYPE come once,
// before its samples, and its samples are not split; every sample line is
// name{labels} value with a number.
TEST(RenderPrometheus, WellFormedFamilies) {
  std::string text = RenderPrometheus(TwoNodes(), kNow);
  std::istringstream in(text);
  std::string line, current;
  std::set<std::string> seen;
  std::map<std::string, std::string> types;
  while (std::getline(in, line)) {
    // The format is emitted without blank lines, so an empty one means a stray newline, for
    // instance from a label that was not escaped.
    ASSERT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0) {
      // Seven is the length of "# HELP "; the name runs to the next space.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(name).second) << "family twice: " << name;
      current = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      // The TYPE line must name the family that the latest HELP line opened.
      EXPECT_EQ(name, current);
      EXPECT_TRUE(type == "gauge" || type == "counter") << line;
      types[name] = type;
      continue;
    }
    size_t brace = line.find('{');
    ASSERT_NE(brace, std::string::npos) << line;
    // As no family may open twice, requiring each sample to match the latest one also proves that
    // its samples are not split.
    EXPECT_EQ(line.substr(0, brace), current) << "sample outside its family: " << line;
    // Searched from the end, so a "} " inside a label value would not be taken for the end of the
    // labels.
    size_t close = line.rfind("} ");
    ASSERT_NE(close, std::string::npos) << line;
    std::string value = line.substr(close + 2);
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use, so trailing text after the number fails
    // here.
    EXPECT_EQ(*end, '\0') << line;
  }
  for (const auto& [name, type] : types) {
    // Tests both directions: every counter ends in "_total", and no gauge does.
    EXPECT_EQ(name.size() > 6 && name.substr(name.size() - 6) == "_total", type == "counter")
        << name;
  }
}

TEST(RenderPrometheus, Samples) {
  std::string text = RenderPrometheus(TwoNodes(), kNow);
  // Escaped once for C++ and once for the format: the rendered label reads edge\"A\\\n, with the
  // final \n as two characters.
  const std::string a = "node=\"edge\\\"A\\\\\\n\",id=\"1\"";
  const std::string p2 = a + ",peer=\"2\",public_key=\"" + KeyOf(2).ToBase64() + "\"";
  for (const std::string& want : std::vector<std::string>{
           "brindlemar_up{" + a + "} 1\n",
           "brindlemar_up{node=\"B\",id=\"2\"} 0\n",
           "brindlemar_peer_sent_bytes_total{" + p2 + "} 100\n",
           "brindlemar_peer_received_bytes_total{" + p2 + "} 200\n",
           "brindlemar_peer_last_handshake_age_seconds{" + p2 + "} 12.5\n",
           "brindlemar_peer_latency_seconds{" + p2 + "} 0.0015\n",
           "brindlemar_peer_persistent_keepalive_seconds{node=\"B\",id=\"2\",peer=\"super\","
           "public_key=\"" +
               KeyOf(5).ToBase64() + "\"} 25\n",
           "brindlemar_route_next_hop{" + a + ",destination=\"3\",next_hop=\"2\"} 1\n",
           "brindlemar_route_distance_seconds{" + a + ",destination=\"2\"} 0.0015\n",
           "brindlemar_l2fib_entries{" + a + "} 4\n",
           "brindlemar_relayed_packets_total{" + a + "} 17\n",
           "brindlemar_dropped_packets_total{" + a + ",reason=\"no_route\"} 3\n",
       }) {
    // Each wanted string ends in a newline, so the value is matched whole: 100 would not pass for
    // 1000.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  // Nothing measured, nothing reported: no handshake age for a peer that
  // never had one, no distance where the table has none, no relay count
  // for a node that does not count.
  const std::string never = "public_key=\"" + KeyOf(9).ToBase64() + "\"";
  // The labels must follow the order PeerLabels writes them in; a search for any other order would
  // find nothing and pass for the wrong reason.
  EXPECT_EQ(text.find("handshake_age_seconds{" + a + ",peer=\"unknown\"," + never),
            std::string::npos);
  EXPECT_EQ(text.find("distance_seconds{" + a + ",destination=\"3\""), std::string::npos);
  EXPECT_EQ(text.find("relayed_packets_total{node=\"B\""), std::string::npos);
}

// Follows from each family leaving itself out when it has no lines.
TEST(RenderPrometheus, NoNodesNoFamilies) { EXPECT_EQ(RenderPrometheus({}, kNow), ""); }

TEST(StatusJson, NodesWithRoutesAndCounters) {
  nlohmann::json j = StatusJson(TwoNodes(), kNow);
  ASSERT_EQ(j["nodes"].size(), 2u);
  // The array keeps the order of the input, so index 0 is the fully filled node.
  const auto& a = j["nodes"][0];
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(a["up"], true);
  EXPECT_EQ(a["routes"][1]["destination"], 3);
  EXPECT_EQ(a["routes"][1]["next_hop"], 2);
  // Where the text form drops the sample, the JSON form carries a null.
  EXPECT_TRUE(a["routes"][1]["distance_seconds"].is_null());
  EXPECT_EQ(a["dropped"]["no_route"], 3);
  EXPECT_EQ(a["relayed"], 17);
  EXPECT_DOUBLE_EQ(a["peers"][0]["latency_seconds"].get<double>(), 0.0015);
  EXPECT_TRUE(j["nodes"][1]["relayed"].is_null());
}

}  // namespace
}  // namespace bm
