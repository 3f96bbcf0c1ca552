// SetThreadName: names the calling thread for top -H, perf and debuggers.
//
// Linux keeps at most 15 bytes of a thread's name; longer names are cut.
// Naming is best effort: a failure changes nothing else.
#pragma once

#include <string_view>

namespace bm {

void SetThreadName(std::string_view name);

}  // namespace bm
