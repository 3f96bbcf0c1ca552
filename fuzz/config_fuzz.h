// Shared body of the configuration-loader fuzz targets: the input is a
// configuration file.  It goes through the loader a node starts with (read
// from a file, load-time checks, the stricter checks) and through
// `brindlemarctl check`; whatever parses must write back to YAML that
// parses to a record writing the same text.  Loader messages go to
// standard output, which the targets silence.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/config_check.h"
#include "common/config_keys.h"

namespace bm::fuzz {

inline void SilenceStdout() {
  if (!freopen("/dev/null", "w", stdout)) std::abort();
}

// Record type, its loader, its YAML writer, and the file kind.
template <typename Config, typename LoadFn, typename ToYamlFn, typename CheckFn>
void CheckConfigLoad(const uint8_t* data, size_t size, ConfigKind kind, LoadFn load,
                     ToYamlFn to_yaml, CheckFn check_record) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int fd = memfd_create("bm-fuzz-config", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<ConfigProblem> problems;
  (void)load(path, &problems);
  (void)CheckConfigFile(path, kind);
  close(fd);

  Config cfg;
  KeyIndex index;
  if (!ParseYamlIndexed(text, &cfg, &index).ok()) return;
  (void)check_record("fuzz.yaml", cfg, index, 0600u);
  for (const auto& [key, line] : index.lines) {
    if (line < 1) std::abort();
    (void)index.LineOf(key + ".x");
  }
  const std::string once = to_yaml(cfg);
  Config again;
  if (!ParseYaml(once, &again).ok()) std::abort();
  if (to_yaml(again) != once) std::abort();
}

}  // namespace bm::fuzz
