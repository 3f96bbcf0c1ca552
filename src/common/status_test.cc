/*
 * Checks that a Status keeps its kind, message, cause and errno, and that a Result holds either a
 * value or a failure.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace bm {
namespace {

TEST(Status, KindsAndWrapping) {
  EXPECT_TRUE(Status().ok());
  Status e = Status::Invalid("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.code(), Status::Code::kInvalid);
  Status w = Status::Wrap("outer: ", e);
  EXPECT_EQ(w.message(), "outer: bad");
  // ASSERT stops the test here, because the next line dereferences the cause.
  ASSERT_NE(w.cause(), nullptr);
  EXPECT_EQ(w.cause()->message(), "bad");
  Status os = Status::Os(ENOENT, "open x");
  EXPECT_EQ(os.os_errno(), ENOENT);
  EXPECT_FALSE(os.is_exit_code());
  EXPECT_TRUE(Status::ExitCode(7).is_exit_code());
  // Exit codes share the number slot with errno; is_exit_code() tells them apart.
  EXPECT_EQ(Status::ExitCode(7).os_errno(), 7);
}

TEST(Result, ValueOrError) {
  Result<int> r(5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> f(Status::Error("nope"));
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.status().message(), "nope");
  Result<int> odd{Status::OK()};
  EXPECT_FALSE(odd.ok());
}

}  // namespace
}  // namespace bm
