#!/usr/bin/env bash
# Start-up time and resident memory of a minimal framework window (app_start_framework) beside a bare GTK +
# WebKitGTK program showing the same page (app_start_bare), measured in the same run and printed as ratios; then
# the real program (src/ormel-desktop) beside the same bare window.
#   bench/app-start.sh BUILD_DIR [ROUNDS]
# BUILD_DIR is a Release build configured with -DORMEL_BENCH=ON. Without a display the script runs itself inside
# testing/headless-env.
#
# Start: from launching the program until it prints "loaded" (the page finished loading). Memory: after 2 s idle,
# the summed PSS (smaps_rollup) of the program and every process it started (WebKit's web and network processes).
# One unmeasured round of each program comes first, so both start with warm file caches.
#
# The real program prints nothing when its page has loaded, so it is started the way a test drives it: by
# WebKitWebDriver with "--automation" (app-start/desktop_start.py). Its start runs from the driver's new-session
# request until the main window's page reports document.readyState "complete"; that includes the driver's own
# session set-up, so the ratio is an upper bound of the program's start against the bare window.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/app-start.sh BUILD_DIR [ROUNDS]}
build=$(cd "$build" && pwd)
rounds=${2:-7}
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../testing/headless-env" "$0" "$build" "$rounds"
fi
framework="$build/bench/app_start_framework"
bare="$build/bench/app_start_bare"
desktop="$build/src/ormel-desktop"
for program in "$framework" "$bare" "$desktop"; do
  [ -x "$program" ] || { echo "app-start: $program is missing (build with -DORMEL_BENCH=ON)" >&2; exit 1; }
done
command -v WebKitWebDriver >/dev/null || { echo "app-start: WebKitWebDriver is missing (webkit2gtk-driver)" >&2; exit 1; }

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

pss_kib() {
  local total=0 pid value
  for pid in $(descendants "$1"); do
    value=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# One round: prints "<start microseconds> <pss KiB>".
measure() {
  local program=$1 start end line pid
  start=${EPOCHREALTIME/./}
  coproc RUN { exec setsid "$program" 2>/dev/null; }
  pid=$RUN_PID
  line=""
  while read -r -t 60 line <&"${RUN[0]}"; do
    [ "$line" = loaded ] && break
  done
  end=${EPOCHREALTIME/./}
  if [ "$line" != loaded ]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    echo "app-start: $program never reported its page loaded" >&2
    exit 1
  fi
  sleep 2
  local memory
  memory=$(pss_kib "$pid")
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Let the children of the ended program go before the next round starts.
  sleep 0.5
  kill -KILL -- "-$pid" 2>/dev/null || true
  echo "$((end - start)) $memory"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

measure_desktop() { python3 "$here/app-start/desktop_start.py" "$desktop"; }

measure "$framework" >/dev/null
measure "$bare" >/dev/null
measure_desktop >/dev/null
fw_times=() fw_mem=() bare_times=() bare_mem=() desk_times=() desk_mem=()
for _ in $(seq 1 "$rounds"); do
  read -r t m < <(measure "$framework") && [ -n "$t" ] || exit 1
  fw_times+=("$t") fw_mem+=("$m")
  read -r t m < <(measure "$bare") && [ -n "$t" ] || exit 1
  bare_times+=("$t") bare_mem+=("$m")
  read -r t m < <(measure_desktop) && [ -n "$t" ] || exit 1
  desk_times+=("$t") desk_mem+=("$m")
done

fw_t=$(printf '%s\n' "${fw_times[@]}" | median)
bare_t=$(printf '%s\n' "${bare_times[@]}" | median)
fw_m=$(printf '%s\n' "${fw_mem[@]}" | median)
bare_m=$(printf '%s\n' "${bare_mem[@]}" | median)
desk_t=$(printf '%s\n' "${desk_times[@]}" | median)
desk_m=$(printf '%s\n' "${desk_mem[@]}" | median)
awk -v ft="$fw_t" -v bt="$bare_t" -v fm="$fw_m" -v bm="$bare_m" -v dt="$desk_t" -v dm="$desk_m" -v n="$rounds" 'BEGIN {
  printf "app start, median of %d rounds (each beside its baseline in the same run)\n", n
  printf "  start until page loaded: framework %.1f ms, bare %.1f ms, ratio %.2fx (target at most 1.20x)\n", ft / 1000, bt / 1000, ft / bt
  printf "  PSS after 2 s idle:      framework %.1f MiB, bare %.1f MiB, ratio %.2fx (target at most 1.15x)\n", fm / 1024, bm / 1024, fm / bm
  printf "ormel-desktop (started by WebKitWebDriver), same rounds\n"
  printf "  start until page loaded: desktop %.1f ms, bare %.1f ms, ratio %.2fx (driver session set-up included)\n", dt / 1000, bt / 1000, dt / bt
  printf "  PSS after 2 s idle:      desktop %.1f MiB, bare %.1f MiB, ratio %.2fx\n", dm / 1024, bm / 1024, dm / bm
}'
