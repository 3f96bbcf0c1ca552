/*
 * Starts a program with its stdout and stderr on one pipe, drains that pipe to end of file, then
 * reaps the child; the checked variant turns a non-zero status into an error.
 */
#include "tap/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace bm::tap {

Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Invalid("empty command");
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return Status::Os(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates lose close-on-exec, so they survive the exec while the pipe's original
  // descriptors do not.
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Must precede the read loop: while the parent holds a write end, read never reports end of
  // file.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return Status::Os(rc, "exec: \"" + argv[0] + "\"");
  }
  CommandResult out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof(buf));
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(p[0]);
  // Reaped only after draining, since a child blocked on a full pipe would never exit.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Os(errno, "waitpid");
  }
  // Death by signal gives -1, which RunCommandChecked also reports as an error.
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

Status RunCommandChecked(const std::vector<std::string>& argv) {
  Result<CommandResult> r = RunCommand(argv);
  if (!r.ok()) return r.status();
  if (r->exit_status != 0) {
    std::string text = r->output;
    if (text.empty()) text = "exit status " + std::to_string(r->exit_status);
    return Status::Error(text);
  }
  return Status::OK();
}

}  // namespace bm::tap
