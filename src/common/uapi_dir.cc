/*
 * Holds one directory string behind a mutex; readers receive a copy, which later changes cannot
 * touch.
 */
#include "common/uapi_dir.h"

#include <mutex>

namespace bm {
namespace {

std::mutex mu;
// The caller must hold mu while it uses the reference.
std::string& Dir() {
  static std::string dir = kDefaultUapiDir;
  return dir;
}

}  // namespace

void SetUapiDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu);
  Dir() = dir.empty() ? kDefaultUapiDir : dir;
}

std::string UapiDir() {
  std::lock_guard<std::mutex> lock(mu);
  return Dir();
}

}  // namespace bm
