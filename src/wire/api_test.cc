/*
 * Pins the exact text the JSON writers produce for peers, parameters and next-hop tables, then
 * parses text back and compares the resulting values. Because the expected texts are literal, a
 * change in key order or number formatting fails here even when a round trip would still succeed.
 * Next-hop tables are also given in unusual spellings, since plain ones take a direct reader and
 * the rest fall back to the JSON tree. Refused documents are listed in arrays, and the tests
 * assert the failure, not its wording. The last test covers a holder of hash strings that one
 * thread writes while another reads.
 */
#include "wire/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "wire/state_hash.h"

namespace bm {
namespace {

// Gives a braced list a concrete map type, so that it can be assigned to an optional endpoint map
// and also compared with the result of GetList.
std::map<std::string, double> M(std::initializer_list<std::pair<const std::string, double>> l) {
  return std::map<std::string, double>(l);
}

TEST(ApiConnurlTest, GetListMergesInOrder) {
  API_connurl only_local;
  only_local.LocalV4 = M({{"10.0.0.1:3000", 100}});
  EXPECT_TRUE(only_local.GetList(false).empty());
  EXPECT_EQ(only_local.GetList(true), M({{"10.0.0.1:3000", 100}}));

  API_connurl both;
  both.LocalV4 = M({{"10.0.0.1:3000", 100}, {"10.0.0.2:3000", 7}});
  both.ExternalV4 = M({{"10.0.0.1:3000", 50}});
  both.LocalV6 = M({{"[fd00::1]:3000", 1}});
  both.ExternalV6 = M({{"[fd00::1]:3000", 2}});
  EXPECT_EQ(both.GetList(true),
            M({{"10.0.0.1:3000", 50}, {"10.0.0.2:3000", 7}, {"[fd00::1]:3000", 2}}));
  EXPECT_EQ(both.GetList(false), M({{"10.0.0.1:3000", 50}, {"[fd00::1]:3000", 2}}));
}

TEST(ApiConnurlTest, IsEmpty) {
  API_connurl c;
  EXPECT_TRUE(c.IsEmpty());
  // Two maps are now present but empty and two are absent; both states must count as empty.
  c.LocalV6.emplace();
  c.ExternalV4.emplace();
  EXPECT_TRUE(c.IsEmpty());
  c.LocalV6 = M({{"[fd00::1]:1", 1}});
  EXPECT_FALSE(c.IsEmpty());
}

TEST(ApiJsonTest, PeersRoundTripWithNulls) {
  API_Peers peers;
  API_Peerinfo a;
  a.NodeID = 2;
  a.PSKey = "";
  peers["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="] = a;
  API_Peerinfo b;
  b.NodeID = 65000;
  b.PSKey = "psk";
  // This peer mixes a filled map, an empty one and two absent ones. The empty map must be written
  // as {} and the absent ones as null, or the comparison after parsing would fail.
  b.Connurl.emplace();
  b.Connurl->ExternalV4 = M({{"192.0.2.1:3001", 100.5}});
  b.Connurl->LocalV4.emplace();
  peers["BBBB"] = b;
  std::string text = ToJson(peers);
  EXPECT_EQ(
      text,
      R"({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=":{"Connurl":null,"NodeID":2,"PSKey":""},)"
      R"("BBBB":{"Connurl":{"ExternalV4":{"192.0.2.1:3001":100.5},"ExternalV6":null,)"
      R"("LocalV4":{},"LocalV6":null},"NodeID":65000,"PSKey":"psk"}})");
  auto back = ParseAPI_Peers(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, peers);
  auto empty = ParseAPI_Peers("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ApiJsonTest, SuperParams) {
  API_SuperParams p{0.5, 8, 30, 3, 12.25};
  // Members come out sorted by name, not in declaration order. A whole double is written as 8.0,
  // while the integer radius is written as 3.
  EXPECT_EQ(ToJson(p), R"({"AdditionalCost":12.25,"DampingFilterRadius":3,"HttpPostInterval":8.0,)"
                       R"("PeerAliveTimeout":30.0,"SendPingInterval":0.5})");
  auto back = ParseAPI_SuperParams(ToJson(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // Integers are fine for float fields; unknown keys are ignored; missing
  // ones stay zero.
  auto loose =
      ParseAPI_SuperParams(R"({"SendPingInterval":1,"Extra":[1,2],"DampingFilterRadius":4})");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(*loose, (API_SuperParams{1, 0, 0, 4, 0}));
}

TEST(ApiJsonTest, NextHopTable) {
  NextHopTable t{{1, {{2, 2}}}, {2, {{1, 1}}}};
  EXPECT_EQ(NextHopTableToJson(t), R"({"1":{"2":2},"2":{"1":1}})");
  auto back = ParseNextHopTable(R"({"1":{"2":2},"2":{"1":1}})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  auto none = ParseNextHopTable("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A null row must still create its key: at(3) would throw if the row were dropped.
  auto inner_null = ParseNextHopTable(R"({"3":null})");
  ASSERT_TRUE(inner_null.ok());
  EXPECT_TRUE(inner_null->at(3).empty());
}

// The table text is written and read without a JSON tree; it must be the
// text a JSON library writes (keys in byte order of their text) and read
// every spelling of a table the same way the general reader does.
TEST(ApiJsonTest, NextHopTableTextMatchesTheGeneralJsonForm) {
  NextHopTable t;
  // The fixed seed gives the same table on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The numbers sit around changes of digit count, where numeric and text order part: 9 is below
  // 10, but "10" sorts before "9". Both ends of the 16-bit range are included.
  const Vertex ids[] = {0, 1, 2, 9, 10, 11, 99, 100, 1000, 9999, 10000, 65533, 65535};
  for (Vertex s : ids) {
    auto& row = t[s];
    for (Vertex d : ids) {
      // Leaves out about a third of the entries, so that rows differ in which destinations they
      // hold.
      if (rng() % 3) row[d] = ids[rng() % std::size(ids)];
    }
  }
  t[42];  // an empty row
  nlohmann::json ref = nlohmann::json::object();
  for (const auto& [s, row] : t) {
    nlohmann::json r = nlohmann::json::object();
    for (const auto& [d, h] : row) r[std::to_string(d)] = h;
    ref[std::to_string(s)] = r;
  }
  const std::string text = NextHopTableToJson(t);
  EXPECT_EQ(text, ref.dump());
  EXPECT_EQ(NextHopTableToJson({}), "{}");
  auto back = ParseNextHopTable(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

TEST(ApiJsonTest, NextHopTableSpellings) {
  struct Case {
    const char* text;
    NextHopTable want;
  };
  const Case cases[] = {
      {" \t\r\n{ \"1\" : { \"2\" : 2 , \"3\":0 } , \"2\":null }\n",
       {{1, {{2, 2}, {3, 0}}}, {2, {}}}},
      {"{}", {}},
      {" null ", {}},
      {R"({"1":{}})", {{1, {}}}},
      // Left to the general reader: escapes, leading zeros, repeated keys
      // (the last one counts), an integral number with a fraction part.
      {R"({"\u0031":{"2":2}})", {{1, {{2, 2}}}}},
      {R"({"01":{"2":2}})", {{1, {{2, 2}}}}},
      {R"({"1":{"2":2},"1":{"3":3}})", {{1, {{3, 3}}}}},
      {R"({"1":{"2":2,"2":3}})", {{1, {{2, 3}}}}},
      {R"({"1":{"2":65535}})", {{1, {{2, 65535}}}}},
  };
  for (const Case& c : cases) {
    auto t = ParseNextHopTable(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.status().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ApiJsonTest, RefusesMalformedDocuments) {
  // Several of these are near misses of accepted text: 65536 is one past the largest node number,
  // 02 has a leading zero in a value rather than a key, and 1e1 is integral but spelled as a
  // floating-point number.
  const char* tables[] = {"",
                          "{",
                          "[]",
                          R"({"x":{"1":1}})",
                          R"({"70000":{"1":1}})",
                          R"({"1":{"2":2.5}})",
                          R"({"1":{"2":-1}})",
                          R"({"1":{"2":"2"}})",
                          R"({"1":{"2":65536}})",
                          R"({"1":[1]})",
                          R"({"-1":{"2":2}})",
                          R"({"1":{"2":null}})",
                          R"({"1":{"2":02}})",
                          R"({"1":{"2":2}} x)",
                          R"({"1":{"2":2},})",
                          R"({"1":{"2":1e1}})",
                          R"({"1":{"2":2})",
                          "nul"};
  for (const char* t : tables) EXPECT_FALSE(ParseNextHopTable(t).ok()) << t;
  const char* peers[] = {"[1]",
                         R"({"k":{"NodeID":"2"}})",
                         R"({"k":{"NodeID":70000}})",
                         R"({"k":{"NodeID":1.5}})",
                         R"({"k":{"PSKey":3}})",
                         R"({"k":{"Connurl":{"LocalV4":{"a":"b"}}}})",
                         R"({"k":{"Connurl":{"LocalV4":[1]}}})",
                         R"({"k":5})"};
  for (const char* p : peers) EXPECT_FALSE(ParseAPI_Peers(p).ok()) << p;
  // 1e400 is valid JSON grammar but exceeds the range of a double, so it must be refused rather
  // than stored.
  const char* params[] = {"\"x\"", R"({"SendPingInterval":"1"})", R"({"DampingFilterRadius":-1})",
                          R"({"DampingFilterRadius":2.5})", R"({"AdditionalCost":1e400})"};
  for (const char* p : params) EXPECT_FALSE(ParseAPI_SuperParams(p).ok()) << p;
}

TEST(StateHashTest, StartsEmptyAndIsReplacedWhole) {
  StateHash h;
  EXPECT_EQ(h.Peer(), "");
  EXPECT_EQ(h.SuperParam(), "");
  EXPECT_EQ(h.NhTable(), "");
  const std::string a(64, 'a'), b(64, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) h.SetNhTable(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; i++) {
    std::string v = h.NhTable();
    // Both values are 64 characters of a single letter, so a read that caught half of a write
    // would show as a mixture. Empty is allowed because the reader may run before the first write.
    EXPECT_TRUE(v.empty() || v == a || v == b);
  }
  // The thread refers to locals of this test, so it has to finish before they go out of scope.
  writer.join();
  h.SetPeer("p");
  EXPECT_EQ(h.Peer(), "p");
  EXPECT_EQ(h.SuperParam(), "");
}

}  // namespace
}  // namespace bm
