/*
 * Exercises the post-start command from its text to the finished child process: splitting into
 * words, the edge's variables, running with captured output, and the error texts of the whole
 * step. The RunCaptured and RunPostScript tests start real children, mostly `sh`, so they need a
 * POSIX shell in PATH, and one also needs /proc. Expected strings are compared exactly where the
 * wording or the byte order of the output is part of the contract.
 */
#include "modes/postscript.h"

#include <gtest/gtest.h>

#include <map>

#include "modes/shell_words.h"

namespace bm {
namespace {

TEST(SplitShellWords, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"ip link set dev tap0 up", {"ip", "link", "set", "dev", "tap0", "up"}},
      {"  a   b  ", {"a", "b"}},
      {"echo 'hello world'", {"echo", "hello world"}},
      {"echo \"hello world\"", {"echo", "hello world"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'' \"\"", {"", ""}},
      {"echo a\\ b", {"echo", "a b"}},
      {"echo \\'x\\'", {"echo", "'x'"}},
      // No expansion: variables, globs, command substitution and operators
      // stay literal.
      {"echo $HOME * `id` ; rm -rf x | y",
       {"echo", "$HOME", "*", "`id`", ";", "rm", "-rf", "x", "|", "y"}},
      // Inside single quotes a backslash is literal.
      {"'a\\b'", {"a\\b"}},
      // Inside double quotes only $ ` " \ are escapable.
      {"\"a\\\"b\\\\c\\$d\\n\"", {"a\"b\\c$d\\n"}},
      // Line continuation.
      {"a\\\nb", {"ab"}},
      {"sh -c 'exit 3'", {"sh", "-c", "exit 3"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SplitShellWords, Errors) {
  // The last input is `"a\"`: the escaped quote is taken as a character, so the string ends with
  // the double quote still open.
  for (const char* in : {"echo 'abc", "echo \"abc", "echo abc\\", "\"a\\\""}) {
    EXPECT_FALSE(SplitShellWords(in).ok()) << in;
  }
}

TEST(FormatWordList, Brackets) {
  EXPECT_EQ(FormatWordList({}), "[]");
  EXPECT_EQ(FormatWordList({"a", "b c"}), "[a b c]");
}

// Looking up a missing name with operator[] yields an empty value, so an absent variable fails its
// own comparison; the size check afterwards catches an additional one.
std::map<std::string, std::string> ToMap(const std::vector<EnvVar>& v) {
  std::map<std::string, std::string> m;
  for (const auto& e : v) m[e.name] = e.value;
  return m;
}

TEST(EdgePostScriptEnv, NodeIdForms) {
  struct Case {
    Vertex id;
    const char *dec, *b0, *b1, *hex, *b0h, *b1h;
  };
  // BYTE0 is the low byte and BYTE1 the high one: 258 is 0x102, giving 2 and 1; 0xABCD gives 0xCD
  // = 205 and 0xAB = 171. The whole id is in lower-case hex, the single bytes in upper case, and
  // none is zero-padded.
  const Case cases[] = {
      {258, "258", "2", "1", "102", "2", "1"},
      {0, "0", "0", "0", "0", "0", "0"},
      {0xABCD, "43981", "205", "171", "abcd", "CD", "AB"},
      {10, "10", "10", "0", "a", "A", "0"},
  };
  for (const auto& c : cases) {
    auto m = ToMap(EdgePostScriptEnv("n1", c.id, "tap", "bm0", "AA:BB", "aa:bb:00:00:01:02"));
    EXPECT_EQ(m["BM_MODE"], "edge");
    EXPECT_EQ(m["BM_NODE_NAME"], "n1");
    EXPECT_EQ(m["BM_NODE_ID_INT_DEC"], c.dec);
    EXPECT_EQ(m["BM_NODE_ID_BYTE0_DEC"], c.b0);
    EXPECT_EQ(m["BM_NODE_ID_BYTE1_DEC"], c.b1);
    EXPECT_EQ(m["BM_NODE_ID_INT_HEX"], c.hex);
    EXPECT_EQ(m["BM_NODE_ID_BYTE0_HEX"], c.b0h);
    EXPECT_EQ(m["BM_NODE_ID_BYTE1_HEX"], c.b1h);
    EXPECT_EQ(m["BM_INTERFACE_NAME"], "bm0");
    EXPECT_EQ(m["BM_INTERFACE_TYPE"], "tap");
    EXPECT_EQ(m["BM_INTERFACE_MAC_PREFIX"], "AA:BB");
    EXPECT_EQ(m["BM_INTERFACE_MAC_ADDR"], "aa:bb:00:00:01:02");
    EXPECT_EQ(m.size(), 12u);
  }
}

TEST(RunCaptured, OutputEnvAndStatus) {
  setenv("BM_TEST_INHERITED", "old", 1);
  setenv("BM_TEST_KEPT", "kept", 1);
  std::string out;
  Status st = RunCaptured(
      {"sh", "-c", "echo out; echo err >&2; echo $BM_TEST_INHERITED $BM_TEST_KEPT $BM_X"},
      {{"BM_TEST_INHERITED", "new"}, {"BM_X", "x y"}}, &out);
  ASSERT_TRUE(st.ok()) << st.message();
  // One capture for both streams keeps the order of writing, so "err" lands between the two lines
  // of standard output. "new" shows the inherited "old" replaced, "kept" that other variables pass
  // through.
  EXPECT_EQ(out, "out\nerr\nnew kept x y\n");

  st = RunCaptured({"sh", "-c", "echo partial; exit 3"}, {}, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "exit status 3");
  // `out` still held the text of the first run; the exact match shows it was replaced, and that
  // output written before a failing exit is kept.
  EXPECT_EQ(out, "partial\n");

  // `$$` is the shell's own pid, so the child dies by a signal and has no exit status to report.
  st = RunCaptured({"sh", "-c", "kill -9 $$"}, {}, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("signal"), std::string::npos);

  st = RunCaptured({"/nonexistent/program"}, {}, &out);
  EXPECT_FALSE(st.ok());
  st = RunCaptured({"no-such-program-bm-test"}, {}, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not found"), std::string::npos);
}

TEST(RunCaptured, ChildGetsNoExtraDescriptors) {
  int fd = dup(1);  // not close-on-exec: would leak into a naive child
  ASSERT_GE(fd, 3);
  std::string out;
  Status st = RunCaptured(
      {"sh", "-c", StrFormat("test -e /proc/self/fd/%d && echo leaked || echo clean", fd)}, {},
      &out);
  close(fd);
  // The `||` branch makes the shell exit with 0 whether or not the descriptor leaked, so only the
  // output tells the two cases apart.
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out, "clean\n");
}

TEST(RunPostScript, Errors) {
  EXPECT_TRUE(RunPostScript("", {}, false).ok());
  EXPECT_TRUE(RunPostScript("   ", {}, false).ok());
  EXPECT_TRUE(RunPostScript("true", {}, false).ok());

  Status st = RunPostScript("sh -c 'exit 3'", {}, false);
  ASSERT_FALSE(st.ok());
  // The words are joined without their quotes, so the single argument `exit 3` reads like two
  // words in the message.
  EXPECT_EQ(st.message(), "PostScript [sh -c exit 3] failed: exit status 3");

  st = RunPostScript("echo 'unterminated", {}, false);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(st.message().rfind("error parse PostScript ", 0), 0u) << st.message();
}

}  // namespace
}  // namespace bm
