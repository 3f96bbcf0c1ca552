#include "engine/linked_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

template <typename K, typename V>
std::vector<K> Keys(const LinkedMap<K, V>& m) {
  std::vector<K> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

TEST(LinkedMapTest, SetKeepsInsertionOrderAndReportsPrevious) {
  LinkedMap<std::string, int> m;
  struct Step {
    std::string key;
    int value;
    bool existed;
    int previous;
  };
  const Step steps[] = {
      {"b", 1, false, 0}, {"a", 2, false, 0},
      {"c", 3, false, 0}, {"b", 4, true, 1},  // keeps its place
      {"b", 5, true, 4},
  };
  for (const auto& s : steps) {
    auto [prev, existed] = m.Set(s.key, s.value);
    EXPECT_EQ(existed, s.existed) << s.key;
    EXPECT_EQ(prev, s.previous) << s.key;
  }
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.Len(), 3u);
  ASSERT_NE(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("b"), 5);
  EXPECT_EQ(m.Get("z"), nullptr);
  EXPECT_EQ(m.Oldest()->Key, "b");
  EXPECT_EQ(m.Newest()->Key, "c");
}

TEST(LinkedMapTest, MoveToBackAndDelete) {
  LinkedMap<uint32_t, bool> m;
  for (uint32_t k : {1u, 2u, 3u, 4u}) m.Set(k, true);

  EXPECT_TRUE(m.MoveToBack(2).ok());
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{1, 3, 4, 2}));
  EXPECT_TRUE(m.MoveToBack(2).ok());  // already last
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{1, 3, 4, 2}));

  Status st = m.MoveToBack(99);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "error: key 99 not found");

  EXPECT_TRUE(m.Delete(1));
  EXPECT_FALSE(m.Delete(1));
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{3, 4, 2}));
  m.Set(1, false);  // a deleted key comes back at the end
  EXPECT_EQ(Keys(m), (std::vector<uint32_t>{3, 4, 2, 1}));
  m.Clear();
  EXPECT_TRUE(m.Empty());
  EXPECT_EQ(m.Oldest(), nullptr);
}

TEST(LinkedMapTest, MissingStringKeyMessage) {
  LinkedMap<std::string, int> m;
  EXPECT_EQ(m.MoveToBack("peer").message(), "error: key peer not found");
}

}  // namespace
}  // namespace bm
