/*
 * Exercises Chan's batch push: on one thread against a full and a closed queue, then across
 * threads against a consumer asleep in PopBatch.
 */
#include "engine/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace bm {
namespace {

TEST(ChanTest, TryPushBatchTakesWhatFitsInOrder) {
  Chan<int> c(4);
  int items[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(c.LooksFull());
  EXPECT_EQ(c.TryPushBatch(items, 6), 4u);
  EXPECT_TRUE(c.LooksFull());
  EXPECT_EQ(c.TryPushBatch(items + 4, 2), 0u);
  int out[8];
  EXPECT_EQ(c.PopBatch(out, 8), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], i + 1);
  c.Close();
  // The queue is empty by now, so the zero comes from closing alone.
  EXPECT_EQ(c.TryPushBatch(items, 1), 0u);
}

TEST(ChanTest, TryPushBatchWakesASleepingConsumer) {
  Chan<int> c(64);
  int got = 0;
  std::thread consumer([&] {
    int out[64];
    bool busy = false;
    while (got < 32) got += static_cast<int>(c.PopBatch(out, 64, &busy));
  });
  int items[16];
  for (int i = 0; i < 16; i++) items[i] = i;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it sleep
  EXPECT_EQ(c.TryPushBatch(items, 16), 16u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The consumer must have cleared its busy flag before sleeping again: with busy_ still 1, a
  // backlog of 16 is not above 16 * 1, so nothing would wake it and join would hang.
  EXPECT_EQ(c.TryPushBatch(items, 16), 16u);
  consumer.join();
  EXPECT_EQ(got, 32);
}

}  // namespace
}  // namespace bm
