/*
 * Searches a directory for edge files whose NodeName equals a given name, trying the file named
 * after it first.
 */
#include "common/edge_file_lookup.h"

#include <dirent.h>

#include <algorithm>

namespace bm {

namespace {

bool HasSuffix(const std::string& s, const std::string& suffix) {
  // The strict comparison rejects a file called just ".yaml".
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<FoundEdgeFile> FindEdgeFilesByNodeName(const std::string& dir, const std::string& name,
                                                   size_t max_files) {
  std::vector<std::string> candidates;
  const std::string first = name + ".yaml";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != first && (HasSuffix(n, ".yaml") || HasSuffix(n, ".yml"))) candidates.push_back(n);
    }
    closedir(d);
  }
  // readdir has no fixed order; unsorted, the cap could keep different files on different runs.
  std::sort(candidates.begin(), candidates.end());
  candidates.insert(candidates.begin(), first);
  // The cap limits files read, not matches, and the first candidate counts even if it does not
  // exist.
  if (candidates.size() > max_files) candidates.resize(max_files);

  std::vector<FoundEdgeFile> found;
  for (const std::string& n : candidates) {
    FoundEdgeFile f;
    f.path = dir + "/" + n;
    if (!ReadYaml(f.path, &f.config).ok() || f.config.NodeName != name) continue;
    found.push_back(std::move(f));
  }
  return found;
}

}  // namespace bm
