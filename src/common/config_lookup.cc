/*
 * Lists the configuration files in a directory that may belong to a node, likeliest first.
 */
#include "common/config_lookup.h"

#include <dirent.h>

#include <algorithm>

namespace bm {

namespace {

bool HasSuffix(const std::string& s, const std::string& suffix) {
  // Strictly longer, so a file named just ".yaml" does not count.
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> CandidateConfigFiles(const std::string& dir, const std::string& name,
                                              size_t max_files) {
  std::vector<std::string> names;
  const std::string first = name + ".yaml";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // `first` is skipped here because it is put in front below.
      if (n != first && (HasSuffix(n, ".yaml") || HasSuffix(n, ".yml"))) names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting before the cut makes the kept files predictable.
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), first);
  if (names.size() > max_files) names.resize(max_files);
  for (std::string& n : names) n = dir + "/" + n;
  return names;
}

}  // namespace bm
