#!/usr/bin/env bash
# The real program idle after its start: its threads by name and the summed PSS of it and every process it started
# (WebKit's web and network processes), with a fresh profile and no gateway.
#   bench/desktop-idle.sh BUILD_DIR [SECONDS]
# SECONDS (default 15) is how long the program idles before it is read. Without a display the script runs itself
# inside testing/headless-env.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: bench/desktop-idle.sh BUILD_DIR [SECONDS]}
build=$(cd "$build" && pwd)
idle=${2:-15}
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../testing/headless-env" "$0" "$build" "$idle"
fi
program="$build/src/ormel-desktop"
[ -x "$program" ] || { echo "desktop-idle: $program is missing" >&2; exit 1; }

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
export HOME="$profile" XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache"
export TARNWICK_CONFIG_PATH="$profile/tarnwick.json" TARNWICK_DESKTOP_CLI="$profile/no-such-program"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

setsid "$program" >/dev/null 2>&1 &
pid=$!
sleep "$idle"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "desktop-idle: the program ended before it was read" >&2
  exit 1
fi
total=0
for p in $(descendants "$pid"); do
  value=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || true)
  total=$((total + ${value:-0}))
done
echo "threads: $(ls /proc/"$pid"/task | wc -l)"
for task in /proc/"$pid"/task/*; do cat "$task/comm"; done | sort | uniq -c | sort -rn | sed 's/^/  /'
echo "PSS of the program and its children: $total KiB"
kill -TERM -- "-$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sleep 0.5
kill -KILL -- "-$pid" 2>/dev/null || true
