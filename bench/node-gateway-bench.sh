#!/usr/bin/env bash
# Runs hopline against the Node.js bench gateway (bench/node_gateway_bench.js) and prints the median `fs.listDir`
# round trip of a small folder beside the bare ping round trip of the same connection, then the same for
# `system.run` of /bin/true. Everything stays on loopback; the node's state lives in a temporary folder.
#
#   bench/node-gateway-bench.sh build/h-speed-rel/src/hopline/hopline [rounds]
set -euo pipefail

hopline=${1:?usage: node-gateway-bench.sh PATH_TO_HOPLINE [ROUNDS]}
rounds=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/node-gateway-bench.XXXXXX)
hop=""
cleanup() {
  if [ -n "$hop" ]; then kill -INT "$hop" 2>/dev/null || true; wait "$hop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/state" "$work/home" "$work/small"
for name in alpha beta gamma .hidden; do mkdir "$work/small/$name"; done
: > "$work/small/file.txt"
echo '{"accepted": true, "granted": {"files": true, "exec": true}}' > "$work/state/consent.json"
export HOME="$work/home" ORMEL_NODE_STATE_DIR="$work/state" TARNWICK_STATE_DIR="$work/config" ORMEL_NODE_NO_KEYCHAIN=1

measure() {
  local command=$1 params=$2
  coproc GATEWAY { exec node "$here/node_gateway_bench.js" --rounds "$rounds" --command "$command" --params "$params"; }
  local gateway=$GATEWAY_PID line url
  read -r line <&"${GATEWAY[0]}"
  url=${line#url }
  "$hopline" --url "$url" >/dev/null 2>"$work/hopline.log" &
  hop=$!
  cat <&"${GATEWAY[0]}"
  wait "$gateway" || true
  kill -INT "$hop" 2>/dev/null || true
  wait "$hop" 2>/dev/null || true
  hop=""
}

measure fs.listDir "{\"path\":\"$work/small\"}"
measure system.run '{"command":["/bin/true"]}'
