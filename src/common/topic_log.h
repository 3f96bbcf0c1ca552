// Topic lines: "Internal:", "Control:", "Transit:", "Normal:" and "NTP:"
// lines, printed on standard output without time stamp when the matching
// switch of LoggerInfo is on.  The caller's format includes the topic word,
// e.g. TopicIf(info.LogInternal, "Internal: SdNotify:%v err:%v\n", ...).
// The helpers test the switch before formatting, so a disabled topic costs
// one branch.
#pragma once

#include "common/config.h"
#include "common/logger.h"

namespace bm {

#define BM_TOPIC_IF(enabled, ...)                \
  do {                                           \
    if (enabled) ::bm::TopicPrintf(__VA_ARGS__); \
  } while (0)

// One macro per topic; `info` is a LoggerInfo.
#define BM_LOG_INTERNAL(info, ...) BM_TOPIC_IF((info).LogInternal, __VA_ARGS__)
#define BM_LOG_CONTROL(info, ...) BM_TOPIC_IF((info).LogControl, __VA_ARGS__)
#define BM_LOG_TRANSIT(info, ...) BM_TOPIC_IF((info).LogTransit, __VA_ARGS__)
#define BM_LOG_NORMAL(info, ...) BM_TOPIC_IF((info).LogNormal, __VA_ARGS__)
#define BM_LOG_NTP(info, ...) BM_TOPIC_IF((info).LogNTP, __VA_ARGS__)

}  // namespace bm
