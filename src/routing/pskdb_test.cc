/*
 * Exercises the key store through its public methods: one test checks symmetry, distinct keys and
 * deletion, the other races eight threads for the first key of one pair.
 */
#include "routing/pskdb.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bm {
namespace {

TEST(PSKDBTest, OneKeyPerUnorderedPairUntilDeleted) {
  PSKDB db;
  NoisePresharedKey k12 = db.GetPSK(1, 2);
  EXPECT_FALSE(k12.IsZero());
  EXPECT_TRUE(db.GetPSK(2, 1).Equals(k12));
  EXPECT_FALSE(db.GetPSK(1, 3).Equals(k12));
  db.GetPSK(2, 3);
  EXPECT_EQ(db.Size(), 3u);

  db.DelNode(2);  // drops 1-2 and 2-3, keeps 1-3
  EXPECT_EQ(db.Size(), 1u);
  EXPECT_FALSE(db.GetPSK(1, 2).Equals(k12));  // a fresh key after deletion
}

TEST(PSKDBTest, ConcurrentFirstRequestsAgree) {
  PSKDB db;
  std::vector<NoisePresharedKey> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    // Odd and even threads name the pair in opposite orders; each writes only its own element, so
    // `got` needs no lock.
    ts.emplace_back([&, i] { got[i] = i % 2 ? db.GetPSK(5, 9) : db.GetPSK(9, 5); });
  }
  for (auto& t : ts) t.join();
  for (const auto& k : got) EXPECT_TRUE(k.Equals(got[0]));
}

}  // namespace
}  // namespace bm
