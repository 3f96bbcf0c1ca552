// The version string fixed at build time: a release tag, the number of
// commits since it and the abbreviated commit hash ("v0.0.0-0-g1a2b3c4" when
// the history has no tag).  Travels in registration messages.
#pragma once

namespace bm {
extern const char* const kVersion;
}
