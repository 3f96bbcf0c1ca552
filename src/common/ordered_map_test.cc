/*
 * Checks the key order, typed reads, sorting and exact JSON text of OrderedMap. Maps are filled
 * through Set or UnmarshalJSON and read back through Keys, GetAs and MarshalJSON. Expected texts
 * are compared byte for byte, including the newline after each top-level key and value, which
 * nested objects do not have.
 */
#include "common/ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

using Keys = std::vector<std::string>;

TEST(OrderedMap, SetKeepsFirstPositionAndSortReorders) {
  OrderedMap m;
  EXPECT_EQ(m.MarshalJSON(), "{}");
  m.Set("a", 3);
  m.Set("b", 1);
  m.Set("c", 2);
  m.Set("b", 5);
  EXPECT_EQ(m.Keys(), (Keys{"a", "b", "c"}));
  int v = 0;
  ASSERT_TRUE(m.GetAs("b", &v));
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(m.Get("zz").second);
  std::string wrong;
  EXPECT_FALSE(m.GetAs("a", &wrong));

  // The values are now a=3, b=5 and c=2, so ascending order gives c, a, b. any_cast by value
  // throws on a type mismatch, so this comparison needs every value to be an int.
  m.Sort([](const OrderedMap::Pair& x, const OrderedMap::Pair& y) {
    return std::any_cast<int>(x.value) < std::any_cast<int>(y.value);
  });
  EXPECT_EQ(m.Keys(), (Keys{"c", "a", "b"}));
  ASSERT_TRUE(m.GetAs("a", &v));
  EXPECT_EQ(v, 3);
  EXPECT_EQ(m.MarshalJSON(), "{\"c\"\n:2\n,\"a\"\n:3\n,\"b\"\n:5\n}");
}

TEST(OrderedMap, UnmarshalOrderNestingAndDuplicates) {
  struct Case {
    const char* in;
    Keys keys;
    const char* out;  // MarshalJSON of the result
  } cases[] = {
      {R"({"z":1,"a":{"y":2,"b":3}})", {"z", "a"}, "{\"z\"\n:1\n,\"a\"\n:{\"y\":2,\"b\":3}\n}"},
      {R"({"a":1,"b":2,"a":3})", {"b", "a"}, "{\"b\"\n:2\n,\"a\"\n:3\n}"},
      {R"({"l":[1,{"q":null,"p":[{"s":"x"}]}],"e":{}})",
       {"l", "e"},
       "{\"l\"\n:[1,{\"q\":null,\"p\":[{\"s\":\"x\"}]}]\n,\"e\"\n:{}\n}"},
      {"{}", {}, "{}"},
  };
  for (const auto& tc : cases) {
    OrderedMap m;
    ASSERT_TRUE(m.UnmarshalJSON(tc.in).ok()) << tc.in;
    EXPECT_EQ(m.Keys(), tc.keys) << tc.in;
    EXPECT_EQ(m.MarshalJSON(), tc.out) << tc.in;
    // The marshalled text is valid JSON describing the same object.
    EXPECT_EQ(nlohmann::json::parse(m.MarshalJSON()), nlohmann::json::parse(tc.out));
  }

  OrderedMap m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"z":1,"a":{"y":2,"b":3}})").ok());
  std::shared_ptr<OrderedMap> inner;
  ASSERT_TRUE(m.GetAs("a", &inner));
  // "y" before "b" is the order of the text; a container sorted by key would give "b" first.
  EXPECT_EQ(inner->Keys(), (Keys{"y", "b"}));
}

TEST(OrderedMap, UnmarshalErrorsLeaveMapUnchanged) {
  std::string deep = "{\"a\":";
  for (int i = 0; i < 10000; i++) deep += "[";
  // The last input opens 10000 arrays and closes none, so it must end in an error, not in an
  // exhausted stack.
  const std::string bad[] = {"{\"a\":", "[1,2]", "3", "{\"a\" 1}", "", deep};
  for (const std::string& in : bad) {
    OrderedMap m;
    m.Set("keep", 1);
    Status s = m.UnmarshalJSON(in);
    EXPECT_FALSE(s.ok()) << in.substr(0, 20);
    EXPECT_FALSE(s.message().empty());
    EXPECT_EQ(m.Keys(), (Keys{"keep"})) << in.substr(0, 20);
  }
}

TEST(OrderedMap, HtmlEscaping) {
  OrderedMap m;
  m.Set("<k>", std::string("a&b"));
  EXPECT_EQ(m.MarshalJSON(), "{\"\\u003ck\\u003e\"\n:\"a\\u0026b\"\n}");
  // Escaping happens when marshalling, not in Set, so the same stored entry gives both forms.
  m.SetEscapeHTML(false);
  EXPECT_EQ(m.MarshalJSON(), "{\"<k>\"\n:\"a&b\"\n}");
}

}  // namespace
}  // namespace bm
