// brindlemarctl: the operator's companion to brindlemar.  Makes keys, checks
// files and reports running nodes; the work is done in the subsystems, this
// file only reads the command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config_check.h"
#include "common/config_lookup.h"
#include "common/status.h"
#include "common/uapi_dir.h"
#include "noise/key_tool.h"
#include "noise/keys.h"
#include "uapi/ctl_show.h"

namespace bm {
namespace {

// Goes to standard output with exit status 0 when help is asked for, and to standard error after
// the message when UsageError rejects the command line.
constexpr char kUsage[] =
    "Usage: brindlemarctl [--uapi-dir DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  genkey                 print a new private key (Base64) for PrivKey\n"
    "  pubkey                 read a private key on standard input, print its public key\n"
    "  genpsk                 print a new pre-shared key for PSKey\n"
    "  show [NAME] [--json] [--config FILE] [--config-dir DIR]\n"
    "                         the state of a running node (every node without NAME):\n"
    "                         peers by node ID, endpoints, handshakes, traffic.  The\n"
    "                         node's file (edge or super) that maps keys to IDs is\n"
    "                         FILE, or the file in DIR (default /etc/brindlemar) with\n"
    "                         the node's NodeName and key.\n"
    "  check [--edge|--super] FILE...\n"
    "                         every start-up check of an edge or super file, without\n"
    "                         starting anything; prints file:line: key: problem and\n"
    "                         exits non-zero when a file has errors (warnings alone\n"
    "                         exit 0).  The kind is guessed from the keys unless given.\n"
    "  help                   this text\n"
    "\n"
    "Control sockets are <dir>/<NodeName>.sock; the directory is --uapi-dir, else\n"
    "BM_UAPI_DIR, else /var/run/sablewick.\n";

// Returns the exit status so that a caller can write `return Fail(...)`. Status 1 means the
// command was understood but did not succeed; UsageError's 2 means the command line itself was
// refused.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "brindlemarctl: %s\n", msg.c_str());
  return 1;
}

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "brindlemarctl: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

// Writes a secret key line to standard output, then wipes it.
int PrintSecret(Result<std::string> key) {
  if (!key.ok()) return Fail(key.status().message());
  struct stat sb;
  // Only a regular file keeps a mode that matters later, so terminals and pipes give no warning.
  // Mode 0644 masked with 077 leaves 044 and warns; 0600 leaves 0. The key is written either way.
  if (fstat(STDOUT_FILENO, &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & (S_IRWXG | S_IRWXO))) {
    std::fprintf(stderr,
                 "warning: others can read the file the key goes to; make it with "
                 "(umask 077; brindlemarctl ...) or chmod 600 it\n");
  }
  key->push_back('\n');
  bool ok = std::fwrite(key->data(), 1, key->size(), stdout) == key->size();
  // fwrite may only fill the stdio buffer, so a full disk can first show up in the flush. fflush
  // stands left of && so that it runs even after a short write, before the buffer is wiped.
  ok = std::fflush(stdout) == 0 && ok;
  SecureWipe(key->data(), key->size());
  return ok ? 0 : Fail("cannot write the key to standard output");
}

int PubKey() {
  // A key is 44 characters; anything much longer is not a key.
  constexpr size_t kMax = 4096;
  // One byte more than the limit tells a permitted input of 4096 bytes from a longer one: n
  // reaches 4097 only when there was too much, and reading stops there.
  std::string in(kMax + 1, '\0');
  size_t n = 0;
  while (n < in.size()) {
    size_t r = std::fread(in.data() + n, 1, in.size() - n, stdin);
    // Zero means end of input or an error; ferror after the loop tells the two apart. A short read
    // from a pipe just goes round again.
    if (r == 0) break;
    n += r;
  }
  if (std::ferror(stdin)) return Fail("cannot read standard input");
  if (n > kMax) {
    SecureWipe(in.data(), in.size());
    return Fail("standard input is too long to be a private key");
  }
  auto pub = PublicKeyTextOf(std::string_view(in.data(), n));
  // Wiped before the result is looked at, so the refused-key path clears the buffer as well.
  SecureWipe(in.data(), in.size());
  if (!pub.ok()) return Fail(pub.status().message());
  std::printf("%s\n", pub->c_str());
  return 0;
}

// Options and the node name may come in any order. An error in the arguments returns before
// RunShow is called, so nothing is printed to standard output then.
int Show(const std::string& uapi_dir, const std::vector<std::string>& args) {
  ShowOptions opt;
  opt.uapi_dir = uapi_dir;
  opt.config_dir = kDefaultConfigDir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the word after the option by advancing the loop's own index, so the loop does not see
    // it again. The word is not inspected: in `--config --json` the file is named "--json".
    auto value = [&](std::string* dst) {
      if (i + 1 >= args.size()) return false;
      *dst = args[++i];
      return true;
    };
    if (a == "--json" || a == "-json") {
      opt.json = true;
    } else if (a == "--config" || a == "-config") {
      if (!value(&opt.config_file)) return UsageError(a + " needs a file");
    } else if (a == "--config-dir" || a == "-config-dir") {
      if (!value(&opt.config_dir)) return UsageError(a + " needs a directory");
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown option for show: " + a);
    } else if (opt.name.empty()) {
      opt.name = a;
    } else {
      return UsageError("show takes one node name");
    }
  }
  // Wall-clock time in nanoseconds since the epoch, read once so that one run measures everything
  // against the same moment.
  opt.now_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string out, warnings;
  Status s = RunShow(opt, &out, &warnings);
  // Printed before the status is checked, so whatever RunShow gathered before failing still
  // appears. Flushing first keeps the report ahead of the warnings when both streams reach one
  // terminal.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(warnings.c_str(), stderr);
  if (!s.ok()) return Fail(s.message());
  return 0;
}

// The kind applies to the whole command line, because files are checked only after all arguments
// are read: in `a --edge b --super` both files are checked as super, the last option given.
int Check(const std::vector<std::string>& args) {
  ConfigKind kind = ConfigKind::kAuto;
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (a == "--edge" || a == "-edge") {
      kind = ConfigKind::kEdge;
    } else if (a == "--super" || a == "-super") {
      kind = ConfigKind::kSuper;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      // Not reached for a lone "-", which is passed on as a file name.
      return UsageError("unknown option for check: " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return UsageError("check needs a file");
  bool errors = false;
  for (const std::string& f : files) {
    std::vector<ConfigProblem> problems = CheckConfigFile(f, kind);
    for (const ConfigProblem& p : problems) std::printf("%s\n", p.ToString().c_str());
    // Keeps an earlier file's error while the remaining files are still checked and printed.
    errors = errors || HasConfigErrors(problems);
  }
  std::fflush(stdout);
  return errors ? 1 : 0;
}

int Main(int argc, char** argv) {
  // Writing to a closed pipe or socket then returns an error that the code can report, instead of
  // ending the process by signal.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string uapi_dir;
  // Lowest to highest, the directory comes from the default, this variable and the option: the
  // option overwrites the value set here, and the default fills in only if it is still empty.
  if (const char* d = std::getenv("BM_UAPI_DIR"); d != nullptr && d[0] != '\0') uapi_dir = d;
  size_t i = 0;
  // Reads options only up to the first word without a dash. For `--uapi-dir D show n --json`, i
  // stops at 2, cmd is "show" and the rest, "n --json", is left for Show to parse.
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
    const std::string& a = args[i];
    if (a == "--uapi-dir" || a == "-uapi-dir") {
      if (i + 1 >= args.size()) return UsageError(a + " needs a directory");
      uapi_dir = args[i + 1];
      i += 2;
    } else if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return UsageError("unknown option: " + a);
    }
  }
  if (uapi_dir.empty()) uapi_dir = kDefaultUapiDir;
  if (i >= args.size()) return UsageError("no command given");
  const std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  auto no_args = [&]() { return rest.empty(); };

  if (cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "genkey") {
    if (!no_args()) return UsageError("genkey takes no arguments");
    return PrintSecret(GeneratePrivateKeyText());
  }
  if (cmd == "genpsk") {
    if (!no_args()) return UsageError("genpsk takes no arguments");
    return PrintSecret(GeneratePresharedKeyText());
  }
  if (cmd == "pubkey") {
    if (!no_args())
      return UsageError("pubkey takes no arguments (the private key comes on standard input)");
    return PubKey();
  }
  if (cmd == "show") return Show(uapi_dir, rest);
  if (cmd == "check") return Check(rest);
  return UsageError("unknown command: " + cmd);
}

}  // namespace
}  // namespace bm

int main(int argc, char** argv) { return bm::Main(argc, argv); }
