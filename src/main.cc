// Entry point: options, mode dispatch and exit status.
#include <cstdio>

#include "common/version.h"

int main(int argc, char** argv) {
  std::printf("brindlemar %s\n", bm::kVersion);
  return 0;
}
