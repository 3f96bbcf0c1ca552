// Runs the brindlemar executable with various command lines and checks its
// output streams and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int status = -1;  // exit status, or -1 if killed
  std::string out, err;
};

// Runs the binary with `args`; kills it after 20 seconds.
RunResult RunBinary(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the executed binary. The copies dup2
  // makes on 1 and 2 do not carry the flag, so those two survive execv.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(BM_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(BM_BINARY, argv.data());
    // Reached only if execv failed; 127 is the shell's code for a command that cannot be run.
    // _exit skips the exit handlers and stdio buffers the child copied from the test process.
    _exit(127);
  }
  // The parent has to drop its write ends: while it holds one, read never reports end of file and
  // the loop below would run to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both streams are drained together, so a child that fills one pipe while the other is quiet
  // does not block.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms limit lets the loop look at the deadline even when the child prints nothing.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream keeps its slot and index 0 still
        // means stdout.
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Streams are still open here only if the deadline passed. The kill lets waitpid return, and a
  // death by signal then gives status -1.
  if (open_fds > 0) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Contains(const std::string& s, const std::string& sub) {
  return s.find(sub) != std::string::npos;
}

TEST(Cli, UsageVersionAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // substring of stdout ("" = stdout must be empty)
    std::string err_is;   // exact stderr when set
    std::string err_has;  // substring of stderr
    bool usage_in_out;
  } cases[] = {
      {{}, 0, "Usage of brindlemar:", "", "", true},
      {{"-help"}, 0, "  -config string\n    \tConfig path for the interface.", "", "", true},
      {{"-mode", "nonsense"}, 0, "Running mode. [super|edge|solve|gencfg]", "", "", true},
      {{"--version"}, 0, "\nVPP support disabled\n\n", "", "", false},
      {{"-version", "-help"}, 0, "VPP support disabled", "", "", false},
      {{"-bogus"}, 2, "", "", "flag provided but not defined: -bogus\nUsage of brindlemar:", false},
      {{"-mode"}, 2, "", "", "flag needs an argument: -mode", false},
      {{"-mode", "gencfg", "-cfgmode", "none"},
       1,
       "",
       "Error :gencfg: generate config for none mode are not implement\n",
       "",
       false},
      {{"--mode=gencfg"},
       1,
       "",
       "Error :gencfg: generate config for  mode are not implement\n",
       "",
       false},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = RunBinary(tc.args);
    EXPECT_EQ(r.status, tc.status);
    if (tc.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(Contains(r.out, tc.out_has)) << r.out;
    }
    // Checked both ways: for -bogus the usage text belongs on stderr, so finding it on stdout is a
    // failure as well.
    EXPECT_EQ(Contains(r.out, "Usage of brindlemar:"), tc.usage_in_out) << r.out;
    if (!tc.err_is.empty()) {
      EXPECT_EQ(r.err, tc.err_is);
    }
    if (!tc.err_has.empty()) {
      EXPECT_TRUE(Contains(r.err, tc.err_has)) << r.err;
    }
    // A case that names no stderr text at all demands an empty stderr.
    if (tc.err_is.empty() && tc.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Cli, UsageListsEveryOptionWithDefaults) {
  RunResult r = RunBinary({"-h"});
  EXPECT_EQ(r.status, 0);
  const char* in_order[] = {
      "-config string",      "-mode string", "-example",      "-cfgmode string", "-bind string",
      "(default \"linux\")", "-no-uapi",     "-pprof string", "-version",        "-help"};
  // Each search starts where the previous match began, so an option listed out of order is not
  // found.
  size_t pos = 0;
  for (const char* s : in_order) {
    size_t at = r.out.find(s, pos);
    ASSERT_NE(at, std::string::npos) << s << "\n" << r.out;
    pos = at;
  }
}

TEST(Cli, VersionBannerLayout) {
  RunResult r = RunBinary({"-version"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text that ends in a newline counts as a line, so the 7 expected below means seven
  // newlines.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start));
  }
  // ASSERT, because the checks below index into lines.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // "<name><suffix> v<major>.<minor>.<patch>-<commits>-g<hash>"
  EXPECT_EQ(lines[0].rfind("brindlemar", 0), 0u);
  size_t blank = lines[0].find(' ');
  ASSERT_NE(blank, std::string::npos);
  // For a first line "brindlemar v1.2.3-4-gabc" this is "v1.2.3-4-gabc".
  std::string version = lines[0].substr(blank + 1);
  EXPECT_EQ(version[0], 'v') << version;
  EXPECT_TRUE(Contains(version, "-g")) << version;
  EXPECT_EQ(lines[1].rfind("linux-", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "VPP support disabled");
  EXPECT_EQ(lines[3], "");
  EXPECT_FALSE(lines[4].empty());
}

}  // namespace
