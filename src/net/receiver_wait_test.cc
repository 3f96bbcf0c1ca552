// When a send keeps a socket's receiver awake, and that the arming send
// releases a sleeping receiver while one that expects nothing does not.

#include "net/receiver_wait.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "common/clock.h"

namespace bm::net {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kWindow = 300 * kUs;

struct Send {
  int64_t at_us;  // since the first send of the case
  SendHint hint;
  bool arms;
};

struct Case {
  const char* name;
  int64_t window;
  std::vector<Send> sends;
};

TEST(ReceiverWait, WhichSendsArm) {
  constexpr SendHint R = SendHint::kReplyExpected;
  constexpr SendHint N = SendHint::kNoReply;
  const Case cases[] = {
      {"a reply expected after a quiet period arms", kWindow, {{0, R, true}}},
      {"sends that expect nothing never arm", kWindow, {{0, N, false}, {5000, N, false}}},
      {"traffic flowing: the next send does not arm", kWindow, {{0, R, true}, {500, R, false}}},
      {"a quiet millisecond later it arms again", kWindow, {{0, R, true}, {1000, R, true}}},
      // A handshake message or an answer is traffic too: the data right
      // after it does not arm, the data after a quiet period does.
      {"any send counts as traffic",
       kWindow,
       {{0, N, false}, {400, R, false}, {900, N, false}, {3000, R, true}}},
      {"a window of 0 turns arming off", 0, {{0, R, false}, {5000, R, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverWait w(c.window);
    const int64_t t0 = 1'000'000'000;
    for (const Send& s : c.sends) {
      const int64_t now = t0 + s.at_us * kUs;
      const bool was_armed = w.Armed(now);
      EXPECT_EQ(w.NoteSend(now, s.hint), s.arms) << "send at " << s.at_us << " us";
      if (s.arms) {
        EXPECT_TRUE(w.Armed(now));
        EXPECT_TRUE(w.Armed(now + c.window - 1));
        EXPECT_FALSE(w.Armed(now + c.window));
      } else {
        EXPECT_EQ(w.Armed(now), was_armed) << "a send that does not arm leaves the window";
      }
    }
  }
}

// An empty UDP socket on loopback: Wait on it sleeps until something else
// ends the sleep.
int EmptySocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

TEST(ReceiverWait, ArmingSendWakesASleepingReceiver) {
  const int fd = EmptySocket();
  ReceiverWait w(kWindow);
  {
    auto sleeping = std::async(std::launch::async, [&] { w.Wait(fd); });
    // Whatever fails below, the receiver is released before the future
    // waits for it.
    struct Release {
      ReceiverWait* w;
      ~Release() { w->Wake(); }
    } release{&w};
    // A send that expects nothing leaves the receiver asleep (released, it
    // would return at once; 200 ms is only how long we look).
    w.NoteSend(MonoNanos(), SendHint::kNoReply);
    EXPECT_EQ(sleeping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // One that expects an answer, after the quiet period, wakes it.
    EXPECT_TRUE(w.NoteSend(MonoNanos() + ReceiverWait::kIdleGapNanos, SendHint::kReplyExpected));
    EXPECT_EQ(sleeping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // An armed receiver does not sleep: Wait returns after yielding.
  ReceiverWait armed(60'000 * kUs * 1000);
  ASSERT_TRUE(armed.NoteSend(MonoNanos(), SendHint::kReplyExpected));
  {
    auto polling = std::async(std::launch::async, [&] { armed.Wait(fd); });
    struct Release {
      ReceiverWait* w;
      ~Release() { w->Wake(); }
    } release{&armed};
    EXPECT_EQ(polling.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Wake ends a sleep whatever the window (closing the bind relies on it).
  ReceiverWait off(0);
  auto closing = std::async(std::launch::async, [&] { off.Wait(fd); });
  off.Wake();
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  close(fd);
}

}  // namespace
}  // namespace bm::net
