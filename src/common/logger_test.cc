/*
 * Captures standard output and checks the logger's line layout at each level, then the topic
 * macros against their switches. The time stamp changes from run to run, so logger lines are
 * matched by a regular expression and topic lines by plain comparison.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/topic_log.h"

namespace bm {
namespace {

TEST(Logger, LineLayoutAndLevels) {
  struct Case {
    std::string level;
    bool debug, error;
  } cases[] = {
      {"debug", true, true},   {"verbose", true, true}, {"error", false, true},
      {"normal", false, true}, {"", false, true},       {"silent", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.level);
    Logger log = NewLogger(ParseLogLevel(tc.level), "(edge1) ");
    testing::internal::CaptureStdout();
    // One message lacks a final newline and the other has one; both must end up with exactly one.
    log.Verbosef("hello %d", 5);
    log.Errorf("bad %s\n", "thing");
    std::string out = testing::internal::GetCapturedStdout();
    std::string want;
    if (tc.debug) want += "DEBUG: \\(edge1\\) \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hello 5\n";
    if (tc.error)
      want += "ERROR: \\(edge1\\) \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d bad thing\n";
    // regex_match must cover the whole output, so an unexpected extra line fails too.
    EXPECT_TRUE(std::regex_match(out, std::regex(want))) << out;
  }
  testing::internal::CaptureStdout();
  Logger().Errorf("discarded");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Logger, TopicLinesFollowTheirSwitch) {
  LoggerInfo info;
  info.LogInternal = true;
  info.LogNTP = false;
  testing::internal::CaptureStdout();
  BM_LOG_INTERNAL(info, "Internal: SdNotify:%s err:%s\n", "false", "<nil>");
  BM_LOG_NTP(info, "NTP: skipped\n");
  // The control switch is not set above, so this also expects it to start off.
  BM_LOG_CONTROL(info, "Control: skipped");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Internal: SdNotify:false err:<nil>\n");
}

}  // namespace
}  // namespace bm
