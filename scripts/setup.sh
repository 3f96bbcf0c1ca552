#!/usr/bin/env bash
# Installs the Debian packages one purpose needs; idempotent.
#
#   scripts/setup.sh run     what a built node needs at run time beside its
#                            shared libraries (iproute2: TAP addresses); the
#                            package made by cpack names the libraries
#   scripts/setup.sh demo    run + build + the demo's ping and iperf3
#   scripts/setup.sh build   compilers, CMake, Ninja and the -dev libraries
#   scripts/setup.sh test    build + test, benchmark, sanitizer and fuzz
#                            tools (what scripts/test.sh needs)
#   scripts/setup.sh         the same as "test"
#
# Several purposes may be given.  The host is left alone: nothing is ever
# removed (apt's simulated plan is checked first and setup stops if it
# would remove anything), and no service is started, stopped, enabled,
# disabled or reconfigured.  Tests that need an NTP server run their own.
set -euo pipefail

RUN=(iproute2 ca-certificates)
BUILD=(
  build-essential cmake ninja-build pkg-config git g++ dpkg-dev
  libssl-dev libsodium-dev libyaml-cpp-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev libjwt-dev libmnl-dev
)
DEMO=(iputils-ping iperf3 jq procps socat)
TEST=(
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iputils-ping iperf3 jq procps psmisc kmod socat
)

purposes=("$@")
[ "${#purposes[@]}" -gt 0 ] || purposes=(test)
PACKAGES=()
for p in "${purposes[@]}"; do
  case "$p" in
    run) PACKAGES+=("${RUN[@]}") ;;
    demo) PACKAGES+=("${RUN[@]}" "${BUILD[@]}" "${DEMO[@]}") ;;
    build) PACKAGES+=("${BUILD[@]}") ;;
    test) PACKAGES+=("${RUN[@]}" "${BUILD[@]}" "${TEST[@]}") ;;
    *)
      echo "setup: unknown purpose \"$p\" (run, demo, build or test)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Look at the plan before carrying it out: installing must never take a
  # package away from the host (as an NTP server replacing the host's time
  # service would).
  plan="$(apt-get -s install -q --no-install-recommends "${missing[@]}")"
  removed="$(printf '%s\n' "$plan" | awk '$1 == "Remv" { print $2 }')"
  if [ -n "$removed" ]; then
    echo "setup: installing ${missing[*]} would remove these packages:" >&2
    printf '  %s\n' $removed >&2
    echo "setup: stopped; nothing was changed. Install the packages by hand if that is what you want." >&2
    exit 1
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The TAP backend needs the clone device (missing in some containers).
if [ ! -e /dev/net/tun ] && [ "$(id -u)" -eq 0 ]; then
  mkdir -p /dev/net
  mknod /dev/net/tun c 10 200 || true
  chmod 0666 /dev/net/tun || true
fi
