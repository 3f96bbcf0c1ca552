#include "engine/fork_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bm {
namespace {

// Every job runs exactly once, whatever the split between the caller and
// the helpers, also when several threads run batches at once and when a
// batch is too small to share.
TEST(ForkJoinPoolTest, RunsEveryJobOnce) {
  for (int helpers : {0, 1, 3}) {
    ForkJoinPool pool(helpers);
    EXPECT_EQ(pool.helpers(), helpers);
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    std::vector<int> bad(kCallers, 0);
    for (int c = 0; c < kCallers; c++) {
      callers.emplace_back([&, c] {
        for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{64}, size_t{333}}) {
          for (int rep = 0; rep < 20; rep++) {
            std::vector<std::atomic<int>> hits(n);
            pool.Run(n, 4, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
            for (size_t i = 0; i < n; i++) {
              if (hits[i].load() != 1) bad[c]++;
            }
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; c++) EXPECT_EQ(bad[c], 0) << helpers << " helpers, caller " << c;
  }
}

// A batch returns only when its last job has returned, and what the jobs
// wrote (plain memory) is then visible to the caller: whether a helper's
// last job ends within the caller's short watch or long after it.
TEST(ForkJoinPoolTest, WaitsForHelpersJobs) {
  ForkJoinPool pool(2);
  for (auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(5),
                    std::chrono::microseconds(200)}) {
    SCOPED_TRACE(hold.count());
    for (int rep = 0; rep < 50; rep++) {
      std::vector<int> out(12, 0);
      pool.Run(12, 1, [&](size_t i) {
        if (i % 3 == 2) std::this_thread::sleep_for(hold);
        out[i] = static_cast<int>(i) + 1;
      });
      for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], static_cast<int>(i) + 1) << rep;
    }
  }
}

// Two batches of one caller in flight at once, as the receive path keeps
// them (the next group opens while the previous one is delivered): each
// job runs once, and Finish returns only when its own batch is complete,
// whatever the caller did between Start and Finish.
TEST(ForkJoinPoolTest, StartedBatchesOverlap) {
  for (int helpers : {1, 2}) {
    SCOPED_TRACE(helpers);
    ForkJoinPool pool(helpers);
    constexpr size_t kJobs = 40;
    std::vector<std::atomic<int>> hits[2] = {std::vector<std::atomic<int>>(kJobs),
                                             std::vector<std::atomic<int>>(kJobs)};
    auto job0 = [&](size_t i) { hits[0][i].fetch_add(1, std::memory_order_relaxed); };
    auto job1 = [&](size_t i) { hits[1][i].fetch_add(1, std::memory_order_relaxed); };
    ForkJoinPool::Batch b[2];
    for (int rep = 0; rep < 200; rep++) {
      for (auto& h : hits) {
        for (auto& x : h) x.store(0);
      }
      // Sizes include a batch of one chunk (never shared) and none at all.
      const size_t n = rep % 5 == 0 ? 0 : rep % 5 == 1 ? 3 : kJobs;
      pool.Start(&b[0], n, 4, job0);
      pool.Start(&b[1], kJobs, 4, job1);
      if (rep % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      pool.Finish(&b[0]);
      for (size_t i = 0; i < n; i++) ASSERT_EQ(hits[0][i].load(), 1) << rep << " " << i;
      pool.Finish(&b[1]);
      for (size_t i = 0; i < kJobs; i++) ASSERT_EQ(hits[1][i].load(), 1) << rep << " " << i;
    }
  }
}

}  // namespace
}  // namespace bm
