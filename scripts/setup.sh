#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  g++ clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev libyaml-cpp-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev libjwt-dev libmnl-dev
  iproute2 iputils-ping iperf3 chrony procps psmisc kmod socat
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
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
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # chrony is only used by the tests as a loopback NTP server they start
  # themselves; the host's own service must not steer this machine's clock.
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now chrony >/dev/null 2>&1 || true
  fi
else
  echo "setup: all packages present"
fi

# The TAP backend needs the clone device.
if [ ! -e /dev/net/tun ]; then
  mkdir -p /dev/net
  mknod /dev/net/tun c 10 200 || true
  chmod 0666 /dev/net/tun || true
fi
