// Entry point: options, process-wide settings, the debug listener, mode
// dispatch and the exit status.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/random.h"
#include "common/status.h"
#include "common/uapi_dir.h"
#include "common/version.h"
#include "modes/debug_listener.h"
#include "modes/modes.h"

namespace bm {
namespace {

#if defined(__x86_64__)
// Chosen at compile time from the compiler's predefined target macros and shown in the version
// banner.
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#elif defined(__arm__)
constexpr char kArch[] = "arm";
#else
constexpr char kArch[] = "unknown";
#endif

// Filled by the flag parser through the pointers handed over in Register, then read by Main and
// Dispatch.
struct Options {
  std::string config;
  std::string mode;
  bool example = false;
  std::string cfgmode;
  std::string bind;
  bool no_uapi = false;
  std::string pprof;
  bool version = false;
  bool help = false;
};

// Flags are bound to the addresses of fields in *o, so the Options object must stay in place until
// parsing is done. The default for bind, "linux", is given here and not in the struct.
void Register(FlagSet* fs, Options* o) {
  fs->String(&o->config, "config", "", "Config path for the interface.");
  fs->String(&o->mode, "mode", "", "Running mode. [super|edge|solve|gencfg]");
  fs->Bool(&o->example, "example", false, "Print example config");
  fs->String(&o->cfgmode, "cfgmode", "", "Running mode for generated config. [none|super|p2p]");
  fs->String(&o->bind, "bind", "linux",
             "UDP socket bind mode. [linux|std]\n"
             "You may need std mode when running under a Linux compatibility layer such as "
             "WSL.");
  fs->Bool(&o->no_uapi, "no-uapi", false,
           "Disable UAPI\n"
           "With UAPI, you can check the node's status and change its settings with a local "
           "control client.");
  fs->String(&o->pprof, "pprof", "", "pprof listing address");
  fs->Bool(&o->version, "version", false, "Show version");
  fs->Bool(&o->help, "help", false, "Show this help");
}

void PrintBanner() {
  std::printf("brindlemar-cpp %s\n", kVersion);
  std::printf("linux-%s\n", kArch);
  std::printf("VPP support disabled\n");
  std::printf("\n");
  std::printf("A full-mesh layer-2 VPN that forwards frames along the shortest-latency paths.\n");
  std::printf("Source code and documentation come with the distribution.\n");
  std::printf("brindlemar is written by its contributors.\n");
}

// Picks the runner from mode and, for gencfg, from cfgmode. The no-uapi flag is inverted on the
// way, as the runners take "enabled". An empty or unknown mode prints the usage text and returns
// OK, so the process exits with 0, whereas an unknown cfgmode is an error.
Status Dispatch(const Options& o, const std::string& usage, bool* printed_usage) {
  if (o.mode == "edge") return RunEdge(o.config, !o.no_uapi, o.example, o.bind);
  if (o.mode == "super") return RunSuper(o.config, !o.no_uapi, o.example, o.bind);
  if (o.mode == "solve") return RunSolve(o.config, o.example);
  if (o.mode == "gencfg") {
    if (o.cfgmode == "super") return RunGencfgSuper(o.config, o.example);
    // Both static and p2p share one generator, and the last argument tells them apart.
    if (o.cfgmode == "static") return RunGencfgStatic(o.config, o.example, false);
    if (o.cfgmode == "p2p") return RunGencfgStatic(o.config, o.example, true);
    return Status::Invalid("gencfg: generate config for " + o.cfgmode + " mode are not implement");
  }
  std::fputs(usage.c_str(), stdout);
  *printed_usage = true;
  return Status::OK();
}

// Exit statuses: 0 for success, help and version, 2 for bad options, 1 for an ordinary error, or
// the code carried by the status itself.
int Main(int argc, char** argv) {
  // Peers and HTTP clients may vanish mid-write; that is an error value,
  // not a reason to die.
  signal(SIGPIPE, SIG_IGN);

  Options o;
  FlagSet fs("brindlemar");
  Register(&fs, &o);
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      // Requested help goes to stdout, while the usage text after a parse error goes to stderr
      // along with the reason.
      std::fputs(fs.Usage().c_str(), stdout);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", fs.error().c_str(), fs.Usage().c_str());
      return 2;
  }
  // Tested before help, so giving both flags shows the banner.
  if (o.version) {
    PrintBanner();
    return 0;
  }
  if (o.help) {
    std::fputs(fs.Usage().c_str(), stdout);
    return 0;
  }
  // Has to happen before Dispatch starts a mode, so that the mode sees the chosen directory. A
  // variable set to the empty string counts as unset.
  if (const char* dir = std::getenv("BM_UAPI_DIR"); dir != nullptr && dir[0] != '\0') {
    SetUapiDir(dir);
  }
  // Kept until the process ends; a failure to listen is logged, not fatal.
  std::unique_ptr<DebugListener> debug;
  if (!o.pprof.empty()) debug = StartDebugListenerLogged(o.pprof);

  bool printed_usage = false;
  Status s = Dispatch(o, fs.Usage(), &printed_usage);
  // Pushes buffered output out before the error line goes to stderr, so the two appear in order
  // when they share a destination.
  std::fflush(stdout);
  if (s.ok()) return 0;
  // Such a status carries a process exit code in its errno field and ends the program without an
  // error line.
  if (s.is_exit_code()) return s.os_errno();
  std::fprintf(stderr, "Error :%s\n", s.message().c_str());
  return 1;
}

}  // namespace
}  // namespace bm

int main(int argc, char** argv) { return bm::Main(argc, argv); }
