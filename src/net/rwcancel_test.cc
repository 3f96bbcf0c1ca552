/*
 * Checks over a real pipe that a read returns waiting data, blocks once the pipe is empty and ends
 * on Cancel, and checks which errors count as retryable.
 */
#include "net/rwcancel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace bm::net {
namespace {

TEST(RWCancel, ReadsAvailableDataAndCancelsWaits) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto rw = RWCancel::New(p[0]);
  ASSERT_TRUE(rw.ok());
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  char buf[8];
  Result<size_t> n = (*rw)->Read(buf, sizeof(buf));  // data waiting: no poll needed
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);

  // The three bytes are consumed and p[1] stays open, so this read finds neither data nor end of
  // file and has to wait in poll.
  auto blocked = std::async(std::launch::async, [&] { return (*rw)->Read(buf, sizeof(buf)); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE((*rw)->Cancel().ok());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<size_t> r = blocked.get();
  EXPECT_EQ(r.status().message(), "file already closed");
  // Cancellation sticks: later waits return at once, data or not.
  EXPECT_FALSE((*rw)->ReadyRead());
  EXPECT_FALSE((*rw)->ReadyWrite());
  close(p[0]);
  close(p[1]);
}

TEST(RWCancel, RetryAfterError) {
  EXPECT_TRUE(RetryAfterError(EAGAIN));
  EXPECT_TRUE(RetryAfterError(EINTR));
  EXPECT_FALSE(RetryAfterError(EBADF));
  EXPECT_TRUE(RetryAfterError(Status::Os(EAGAIN)));
  // Only the status code and errno decide; the message text does not.
  EXPECT_FALSE(RetryAfterError(Status::Error("EAGAIN")));
}

}  // namespace
}  // namespace bm::net
