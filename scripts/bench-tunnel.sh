#!/usr/bin/env bash
# Tunnel benchmark on the demo's three-namespace line (A - B - C).
#
# Measures, in one run, over
#   underlay  the plain veth link A -> B
#   edge      the overlay A -> B (one tunnel hop)
#   relayed   the overlay A -> C, relayed by B's edge
# iperf3 TCP with one and with four streams, iperf3 UDP (1300-byte
# datagrams, unlimited rate) and the ping round trip.  It prints each
# overlay figure next to the underlay's and their ratio, the round trip the
# overlay adds, the CPU seconds the three edge processes spent per GB that
# arrived (user + system from /proc/<pid>/stat, over the three iperf3 runs
# of the path, and over its two TCP runs alone) and the edges' resident
# memory (VmRSS).  Needs root.
#
#   bash scripts/bench-tunnel.sh
# Environment: BM_BENCH_SECONDS (iperf3 run length, default 5),
# BM_BUILD_DIR (build directory, default build-demo), BM_BUILD_JOBS (parallel
# build jobs, default all processors), BM_BENCH_PATHS (overlay paths to
# measure, default "edge relayed"; the underlay is always measured),
# BM_BENCH_PERF (a directory: `perf record -g` of the three edges during each
# overlay path's one-stream TCP run goes to <dir>/perf-<path>.data, and the
# hottest symbols are printed), BM_BENCH_THREADS (1: the busiest threads of
# the three edges during each overlay TCP run, in % of one core, so that the
# thread that sets the pace shows).  The edges inherit the environment, so
# BM_TAP_QUEUES, BM_TAP_OFFLOADS and BM_UDP_OFFLOADS set for the script
# apply to them (the header line shows the queue setting).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_BENCH_SECONDS:-5}"

if [ "$(id -u)" -ne 0 ]; then
  echo "bench-tunnel: needs root (network namespaces and TAP devices)" >&2
  exit 1
fi

bash scripts/setup.sh demo >/dev/null
BUILD="${BM_BUILD_DIR:-build-demo}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${BM_BUILD_JOBS:-$(nproc)}" --target brindlemar >/dev/null
BIN="$ROOT/$BUILD/brindlemar"

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
trap netdemo_down EXIT
trap 'exit 130' INT TERM

netdemo_topology
netdemo_gencfg >/dev/null
netdemo_start_edges
for dst in "$OB" "$OC"; do
  for _ in $(seq 30); do in_ns "$NS_A" ping -c 1 -W 1 "$dst" >/dev/null 2>&1 && break; done
done

# iperf3 servers: on B (underlay and overlay addresses) and on C.
in_ns "$NS_B" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-b.pid"
in_ns "$NS_C" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-c.pid"
sleep 0.5
PIDS+=("$(cat "$WORK/iperf-b.pid")" "$(cat "$WORK/iperf-c.pid")")

# Seconds of CPU (user + system) used so far by the three edges.
edge_cpu() {
  local total=0 pid t
  local hz
  hz="$(getconf CLK_TCK)"
  for pid in "${PIDS[@]:0:3}"; do
    # Fields 14 and 15 of /proc/<pid>/stat: utime and stime in ticks.  The
    # command name (field 2) has no spaces here, so plain splitting holds.
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + t))
  done
  awk -v t="$total" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'
}

# Resident memory of the three edges, in MB, as "A/B/C".
edge_rss() {
  local out="" pid kb
  for pid in "${PIDS[@]:0:3}"; do
    kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
    out+="$(awk -v k="${kb:-0}" 'BEGIN { printf "%.1f", k / 1024 }')/"
  done
  echo "${out%/}"
}

# Each iperf3 result is "<Gbit/s received> <bytes received> [<lost %>]".
tcp_run() {
  in_ns "$NS_A" iperf3 -c "$1" -t "$SECS" -P "$2" -J |
    jq -r '.end.sum_received | "\(.bits_per_second / 1e9) \(.bytes)"'
}
# UDP at an unlimited send rate: what arrives and the share lost.
udp_run() {
  in_ns "$NS_A" iperf3 -c "$1" -u -b 0 -l 1300 -t "$SECS" -J |
    jq -r '.end.sum | "\(.bits_per_second * (100 - .lost_percent) / 100 / 1e9) \(.bytes * (100 - .lost_percent) / 100) \(.lost_percent)"'
}
# Average of 200 pings, 5 ms apart.
rtt_ms() {
  in_ns "$NS_A" ping -c 200 -i 0.005 -q "$1" | awk -F'/' '/^rtt/ { print $5 }'
}
f2() { awk -v x="$1" 'BEGIN { printf "%.2f", x }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

PERF_DIR="${BM_BENCH_PERF:-}"
if [ -n "$PERF_DIR" ]; then
  command -v perf >/dev/null || { echo "bench-tunnel: perf not installed" >&2; exit 1; }
  mkdir -p "$PERF_DIR"
  PERF_DIR="$(cd "$PERF_DIR" && pwd)"
fi
# CPU ticks so far of every thread of the three edges: "<edge>:<name>:<tid> <ticks>".
thread_ticks() {
  local i=0 pid t
  for pid in "${PIDS[@]:0:3}"; do
    for t in /proc/"$pid"/task/*; do
      # Thread names have no spaces here, so plain splitting holds.
      awk -v e="ABC" -v i="$i" -v tid="${t##*/}" \
        '{ gsub(/[()]/, "", $2); print substr(e, i + 1, 1) ":" $2 ":" tid, $14 + $15 }' \
        "$t/stat" 2>/dev/null || true
    done
    i=$((i + 1))
  done
}
# Runs "$@" and, when BM_BENCH_THREADS is set, writes the busiest threads of
# the edges meanwhile to $WORK/threads-<label>.
with_threads() {
  local label="$1"
  shift
  if [ -z "${BM_BENCH_THREADS:-}" ]; then
    "$@"
    return
  fi
  local t0 t1 before
  before="$(thread_ticks)"
  t0="$(date +%s.%N)"
  "$@"
  t1="$(date +%s.%N)"
  thread_ticks | awk -v hz="$(getconf CLK_TCK)" -v secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    -v before="$before" 'BEGIN { n = split(before, l, "\n"); for (k = 1; k <= n; k++) { split(l[k], f, " "); b[f[1]] = f[2] } }
    { d = $2 - b[$1]; if (d > 0) printf "%6.0f %%  %s\n", 100 * d / hz / secs, $1 }' |
    sort -rn | head -12 >"$WORK/threads-$label"
}

# TCP run of one stream, under `perf record` when asked for.
tcp1_run() {
  local path="$1" dst="$2" perf_pid="" out
  if [ -n "$PERF_DIR" ] && [ "$path" != underlay ]; then
    perf record -q -g -o "$PERF_DIR/perf-$path.data" \
      -p "$(IFS=,; echo "${PIDS[*]:0:3}")" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.3
  fi
  out="$(with_threads "$path-tcp1" tcp_run "$dst" 1)"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  echo "$out"
}

declare -A R
R[idle,rss]="$(edge_rss)"
read -r -a OVERLAY_PATHS <<<"${BM_BENCH_PATHS:-edge relayed}"
for path in underlay "${OVERLAY_PATHS[@]}"; do
  case "$path" in
    underlay) dst=10.201.1.2 ;;
    edge) dst="$OB" ;;
    relayed) dst="$OC" ;;
  esac
  c0="$(edge_cpu)"
  read -r R[$path,tcp1] b1 < <(tcp1_run "$path" "$dst")
  read -r R[$path,tcp4] b4 < <(with_threads "$path-tcp4" tcp_run "$dst" 4)
  ct="$(edge_cpu)"
  read -r R[$path,udp] bu R[$path,udploss] < <(udp_run "$dst")
  R[$path,rtt]="$(rtt_ms "$dst")"
  c1="$(edge_cpu)"
  R[$path,rss]="$(edge_rss)"
  R[$path,cpu]="$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')"
  R[$path,gb]="$(awk -v x="$b1" -v y="$b4" -v z="$bu" 'BEGIN { printf "%.2f", (x + y + z) / 1e9 }')"
  # The unlimited-rate UDP run loses most of what it sends on an overlay,
  # and the CPU spent on lost datagrams counts against nothing carried, so
  # the TCP runs also get a figure of their own.
  R[$path,tcpcpu]="$(awk -v a="$c0" -v b="$ct" 'BEGIN { printf "%.2f", b - a }')"
  R[$path,tcpgb]="$(awk -v x="$b1" -v y="$b4" 'BEGIN { printf "%.2f", (x + y) / 1e9 }')"
done

echo
echo "brindlemar tunnel benchmark ($(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), ${SECS} s per iperf3 run, BM_TAP_QUEUES=${BM_TAP_QUEUES:-default})"
echo
printf '%-9s %-26s %10s %10s %7s\n' "path" "measure" "overlay" "underlay" "ratio"
for path in "${OVERLAY_PATHS[@]}"; do
  for m in tcp1 tcp4 udp; do
    case "$m" in
      tcp1) label="TCP 1 stream (Gb/s)" ;;
      tcp4) label="TCP 4 streams (Gb/s)" ;;
      udp) label="UDP 1300 B recv (Gb/s)" ;;
    esac
    printf '%-9s %-26s %10s %10s %7s\n' "$path" "$label" "$(f2 "${R[$path,$m]}")" \
      "$(f2 "${R[underlay,$m]}")" "$(ratio "${R[$path,$m]}" "${R[underlay,$m]}")"
  done
  printf '%-9s %-26s %10s %10s %7s\n' "$path" "UDP lost (%)" "$(f2 "${R[$path,udploss]}")" \
    "$(f2 "${R[underlay,udploss]}")" "-"
  printf '%-9s %-26s %10s %10s %7s\n' "$path" "ping RTT (ms)" "${R[$path,rtt]}" "${R[underlay,rtt]}" \
    "$(ratio "${R[$path,rtt]}" "${R[underlay,rtt]}")"
done
echo
per_gb() { awk -v c="$1" -v g="$2" 'BEGIN { if (g > 0) printf "%.1f", c / g; else print "-" }'; }
printf '%-9s %14s %13s %13s %13s %13s %22s\n' "path" "RTT added (ms)" "GB carried" "edge CPU (s)" "CPU s per GB" \
  "TCP s per GB" "edge RSS A/B/C (MB)"
for path in underlay "${OVERLAY_PATHS[@]}"; do
  if [ "$path" = underlay ]; then added="-"; per="-"; tper="-"; else
    added="$(awk -v a="${R[$path,rtt]}" -v b="${R[underlay,rtt]}" 'BEGIN { printf "%.3f", a - b }')"
    per="$(per_gb "${R[$path,cpu]}" "${R[$path,gb]}")"
    tper="$(per_gb "${R[$path,tcpcpu]}" "${R[$path,tcpgb]}")"
  fi
  printf '%-9s %14s %13s %13s %13s %13s %22s\n' "$path" "$added" "${R[$path,gb]}" "${R[$path,cpu]}" "$per" \
    "$tper" "${R[$path,rss]}"
done
echo
echo "GB carried: bytes that arrived over the path's three iperf3 runs (TCP 1, TCP 4, UDP)"
echo "edge CPU: user+system seconds the three edge processes used while the path was measured"
echo "TCP s per GB: the same over the two TCP runs alone (no datagrams lost for nothing)"
echo "edge RSS: resident memory after the path's runs (idle, before any traffic: ${R[idle,rss]})"
echo "total edge CPU over the run: $(edge_cpu) s"
if [ -n "${BM_BENCH_THREADS:-}" ]; then
  for path in "${OVERLAY_PATHS[@]}"; do
    for m in tcp1 tcp4; do
      echo
      echo "busiest edge threads, $path path, TCP ${m#tcp} stream(s) (% of one core, edge:name:tid)"
      cat "$WORK/threads-$path-$m" 2>/dev/null || true
    done
  done
fi
if [ -n "$PERF_DIR" ]; then
  for path in "${OVERLAY_PATHS[@]}"; do
    echo
    echo "perf, $path path, TCP 1 stream: hottest symbols of the three edges (self %)"
    perf report -i "$PERF_DIR/perf-$path.data" --no-children --sort comm,dso,symbol \
      --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
  done
fi
