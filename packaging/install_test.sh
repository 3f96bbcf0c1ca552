#!/usr/bin/env bash
# Installs the build tree BUILD into a temporary prefix and checks what
# lands there: programs that run, manual pages that render, service units
# that systemd-analyze accepts (skipped where it is missing), and the file
# list of the Debian package made by cpack.
#   packaging/install_test.sh BUILD
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
TMP="$(mktemp -d /tmp/bm-install-XXXXXX)"
trap 'rm -rf "$TMP"' EXIT
PREFIX="$TMP/prefix"
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

programs=(brindlemar)
[ -x "$BUILD/brindlemarctl" ] && programs+=(brindlemarctl)
for p in "${programs[@]}"; do
  [ -x "$PREFIX/bin/$p" ] || fail "bin/$p not installed"
  page="$PREFIX/share/man/man8/$p.8"
  [ -f "$page" ] || { fail "manual page of $p not installed"; continue; }
  if command -v groff >/dev/null 2>&1; then
    warnings="$(groff -man -ww -z "$page" 2>&1)"
    [ -z "$warnings" ] || fail "$p.8 renders with warnings: $warnings"
  fi
done
"$PREFIX/bin/brindlemar" -version | grep -q '^brindlemar' || fail "installed brindlemar does not run"

units="$PREFIX/lib/systemd/system"
for u in brindlemar-edge@.service brindlemar-super@.service; do
  [ -f "$units/$u" ] || { fail "$u not installed"; continue; }
  grep -q "^ExecStart=$PREFIX/bin/brindlemar " "$units/$u" || fail "$u does not start $PREFIX/bin/brindlemar"
  grep -q '^Type=notify$' "$units/$u" || fail "$u is not Type=notify"
  grep -q '/etc/brindlemar/%i.yaml' "$units/$u" || fail "$u does not read /etc/brindlemar/%i.yaml"
  grep -q '^Restart=on-failure$' "$units/$u" || fail "$u does not restart on failure"
  grep -q '^CapabilityBoundingSet=CAP_NET_ADMIN' "$units/$u" || fail "$u keeps every capability"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # An instance of each template, as systemd would load it; the manual
  # pages are not in the system's search path, so they are checked above.
  mkdir -p "$TMP/units"
  for kind in edge super; do
    cp "$units/brindlemar-$kind@.service" "$TMP/units/"
    ln -s "brindlemar-$kind@.service" "$TMP/units/brindlemar-$kind@test.service"
    out="$(systemd-analyze verify --man=no "$TMP/units/brindlemar-$kind@test.service" 2>&1)" ||
      fail "systemd-analyze verify brindlemar-$kind@test.service: $out"
  done
else
  echo "systemd-analyze not found: unit verification skipped"
fi

if command -v dpkg-deb >/dev/null 2>&1; then
  (cd "$TMP" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/pkg" >/dev/null)
  debs=("$TMP"/pkg/brindlemar_*.deb)
  [ -f "${debs[0]}" ] || fail "cpack made no package"
  got="$(dpkg-deb -c "${debs[0]}" | awk '{print $NF}' | grep -v '/$' | sort)"
  want="./usr/lib/systemd/system/brindlemar-edge@.service
./usr/lib/systemd/system/brindlemar-super@.service"
  for p in "${programs[@]}"; do
    want="$want
./usr/bin/$p
./usr/share/man/man8/$p.8"
  done
  want="$(printf '%s\n' "$want" | sort)"
  [ "$got" = "$want" ] || fail "package files differ:
$(diff <(echo "$want") <(echo "$got") || true)"
  dpkg-deb -f "${debs[0]}" Depends | grep -q iproute2 || fail "package does not depend on iproute2"
  dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xO ./usr/lib/systemd/system/brindlemar-edge@.service |
    grep -q '^ExecStart=/usr/bin/brindlemar ' || fail "packaged unit does not start /usr/bin/brindlemar"
else
  echo "dpkg-deb not found: package check skipped"
fi

if [ "$fails" -ne 0 ]; then
  echo "$fails failed, 0 passed"
  exit 1
fi
echo "install: all checks passed"
