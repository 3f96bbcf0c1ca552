/*
 * Defines kVersion from BM_VERSION, or from a fixed fallback without it.
 */
#include "common/version.h"

#ifndef BM_VERSION
#define BM_VERSION "v0.0.0-0-gunknown"
#endif

namespace bm {
const char* const kVersion = BM_VERSION;
}
