# The common start of the measurement scripts (bench-flood, bench-peers,
# bench-pps, long-session, soak), sourced from the repository's root.
# Sets BUILD (BM_BUILD_DIR, default build).

BUILD="${BM_BUILD_DIR:-build}"

# Exits unless run as root: $1 names the script, $2 says what needs root.
bm_require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1: needs root ($2)" >&2
    exit 1
  fi
}

# Configures $BUILD and builds the targets after $1 (parallel jobs).  The
# test tree is switched on: the flood and relay tools live there, and a
# directory the demo configured has it off.
bm_build() {
  local jobs="$1"
  shift
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_BUILD_TESTS=ON >/dev/null
  cmake --build "$BUILD" -j "$jobs" --target "$@" >/dev/null
}
