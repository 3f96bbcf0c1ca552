/*
 * Runs a configured command with extra environment variables and captures what it prints.
 * RunPostScript splits the text into words and hands them to RunCaptured, which starts the program
 * directly, with no shell in between. RunCaptured blocks: it forks, reads the child's output to
 * its end and then reaps the child. Two pipes lead back from the child, one for stdout and stderr
 * together, the other for the errno of a failed execve.
 */
#include "modes/postscript.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logger.h"
#include "modes/shell_words.h"

extern char** environ;

namespace bm {

std::vector<EnvVar> EdgePostScriptEnv(const std::string& node_name, Vertex node_id,
                                      const std::string& itype, const std::string& iname,
                                      const std::string& mac_prefix, const std::string& mac_addr) {
  unsigned id = node_id;
  // For id 43981 (0xABCD) the low byte is 205 and the high byte 171. The whole id is printed as
  // "abcd" in lower case, the bytes as "CD" and "AB" in upper case.
  unsigned b0 = id & 0xFF, b1 = id >> 8;
  return {
      {"BM_MODE", "edge"},
      {"BM_NODE_NAME", node_name},
      {"BM_NODE_ID_INT_DEC", StrFormat("%u", id)},
      {"BM_NODE_ID_BYTE0_DEC", StrFormat("%u", b0)},
      {"BM_NODE_ID_BYTE1_DEC", StrFormat("%u", b1)},
      {"BM_NODE_ID_INT_HEX", StrFormat("%x", id)},
      {"BM_NODE_ID_BYTE0_HEX", StrFormat("%X", b0)},
      {"BM_NODE_ID_BYTE1_HEX", StrFormat("%X", b1)},
      {"BM_INTERFACE_NAME", iname},
      {"BM_INTERFACE_TYPE", itype},
      {"BM_INTERFACE_MAC_PREFIX", mac_prefix},
      {"BM_INTERFACE_MAC_ADDR", mac_addr},
  };
}

namespace {

// PATH lookup done in the parent, so the child only calls execve.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon count as a last, empty entry; an empty entry means the current
  // directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = end > start ? p.substr(start, end - start) : std::string(".");
    cand += '/';
    cand += name;
    struct stat st;
    // Directories can carry execute permission too, so only regular files are accepted.
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    start = end + 1;
  }
  return "";
}

std::string DescribeWait(int wstatus) {
  if (WIFEXITED(wstatus)) return StrFormat("exit status %d", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return StrFormat("signal: %s", strsignal(WTERMSIG(wstatus)));
  return StrFormat("wait status %d", wstatus);
}

}  // namespace

Status RunCaptured(const std::vector<std::string>& argv, const std::vector<EnvVar>& extra,
                   std::string* output) {
  output->clear();
  if (argv.empty()) return Status::Invalid("no program to run");
  std::string prog = ResolveProgram(argv[0]);
  if (prog.empty()) {
    return Status::NotFound(
        StrFormat("exec: \"%s\": executable file not found in $PATH", argv[0].c_str()));
  }

  // Everything the child needs is built before fork: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> env_store;
  // Inherited variables that `extra` also names are dropped, so the child does not see two values
  // for one name.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (x.name == name) replaced = true;
    }
    if (!replaced) env_store.emplace_back(kv);
  }
  for (const auto& x : extra) env_store.push_back(x.name + "=" + x.value);
  // These pointers aim into env_store, so they are taken only after its last push_back, which
  // could move the strings.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  std::vector<char*> args;
  for (auto& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Status::Os(errno, "pipe");
  // A pipe that reports exec failures: closed by a successful execve.
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return Status::Os(err, "pipe");
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    close(errpipe[0]);
    close(errpipe[1]);
    if (devnull >= 0) close(devnull);
    return Status::Os(err, "fork");
  }
  if (pid == 0) {
    // The signal mask and an ignored SIGPIPE survive execve, so both are reset or the program
    // would inherit the parent's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (devnull >= 0) dup2(devnull, 0);
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps its output open.
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    // Keep only 0-2 and the exec-failure pipe (which is close-on-exec).
    int keep = errpipe[1];
    // With keep at 7, this closes 3 to 6 and the next call 8 and up. With keep at 3 there is
    // nothing below it to close.
    if (keep > 3) syscall(SYS_close_range, 3, keep - 1, 0);
    syscall(SYS_close_range, keep + 1, ~0U, 0);
    execve(prog.c_str(), args.data(), envp.data());
    // Reached only if execve failed; the parent reads this errno from the pipe.
    int err = errno;
    ssize_t ignored = write(keep, &err, sizeof(err));
    (void)ignored;
    // Unlike exit, this does not flush the stdio buffers copied from the parent, whose text would
    // otherwise appear twice.
    _exit(127);
  }
  // The parent must drop its own write ends, or the reads below would never reach end of file.
  close(pipefd[1]);
  close(errpipe[1]);
  if (devnull >= 0) close(devnull);

  char buf[4096];
  for (;;) {
    // Output is drained before waitpid: a child that fills the pipe would block and never exit.
    ssize_t r = read(pipefd[0], buf, sizeof(buf));
    if (r > 0) {
      output->append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(pipefd[0]);
  int exec_err = 0;
  ssize_t got;
  do {
    // Returns 0 bytes after a successful execve, which closed the write end, and a whole int after
    // a failed one.
    got = read(errpipe[0], &exec_err, sizeof(exec_err));
  } while (got < 0 && errno == EINTR);
  close(errpipe[0]);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::Os(errno, "waitpid");
  }
  // Tested before the exit status, so a failed execve gives its own error instead of "exit status
  // 127".
  if (got == static_cast<ssize_t>(sizeof(exec_err))) {
    return Status::Os(exec_err, StrFormat("fork/exec %s", prog.c_str()));
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return Status::Error(DescribeWait(wstatus));
  return Status::OK();
}

Status RunPostScript(const std::string& script, const std::vector<EnvVar>& extra,
                     bool log_internal) {
  auto words = SplitShellWords(script);
  if (!words.ok()) return Status::Wrap("error parse PostScript ", words.status());
  // A script without words counts as success and starts nothing.
  if (words->empty()) return Status::OK();
  std::string list = FormatWordList(*words);
  if (log_internal) TopicPrintf("PostScript: %s", list.c_str());
  std::string output;
  Status st = RunCaptured(*words, extra, &output);
  // Logged before the status is checked, so the output of a failed script is shown as well.
  if (log_internal) StdoutWrite("PostScript output: " + output + "\n");
  if (!st.ok()) return Status::Wrap("PostScript " + list + " failed: ", st);
  return Status::OK();
}

}  // namespace bm
