#!/usr/bin/env bash
# Runs hopline against the Node.js bench gateway (bench/node_gateway_bench.js) and prints the median `fs.listDir`
# round trip of a small folder beside the bare ping round trip of the same connection, the same for a small reference
# node in Node.js, then for hopline's `system.run` of /bin/true. Everything stays on loopback; the node's state lives
# in a temporary folder.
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

# measure COMMAND PARAMS [GATEWAY_CPU NODE_CPU]: with the two processors, each process is kept on its own. The node
# is hopline, or the reference node in Node.js when the call sets `node_under_test=reference`.
node_under_test=hopline
measure() {
  local command=$1 params=$2
  local on_gateway=() on_node=()
  if [ $# -ge 4 ]; then on_gateway=(taskset -c "$3"); on_node=(taskset -c "$4"); fi
  coproc GATEWAY {
    exec "${on_gateway[@]}" node "$here/node_gateway_bench.js" --rounds "$rounds" --command "$command" --params "$params"
  }
  local gateway=$GATEWAY_PID line url
  read -r line <&"${GATEWAY[0]}"
  url=${line#url }
  if [ "$node_under_test" = hopline ]; then
    "${on_node[@]}" "$hopline" --url "$url" >/dev/null 2>"$work/hopline.log" &
  else
    "${on_node[@]}" node "$here/node_reference_node.js" "$url" "$work/state/consent.json" >/dev/null 2>"$work/reference.log" &
  fi
  hop=$!
  cat <&"${GATEWAY[0]}"
  wait "$gateway" || true
  kill -INT "$hop" 2>/dev/null || true
  wait "$hop" 2>/dev/null || true
  hop=""
}

measure fs.listDir "{\"path\":\"$work/small\"}"
# Where the scheduler puts and moves the two processes spreads the figure above from run to run (one build can
# give 1.85 in one run and 2.3 in the next); with each kept on a processor of its own, what is left is what the two
# programs do.
processors=()
for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  if [[ $part == *-* ]]; then processors+=($(seq "${part%-*}" "${part#*-}")); else processors+=("$part"); fi
done
if [ "${#processors[@]}" -ge 2 ] && command -v taskset >/dev/null; then
  echo "with the gateway kept on processor ${processors[0]} and hopline on processor ${processors[1]}:"
  measure fs.listDir "{\"path\":\"$work/small\"}" "${processors[0]}" "${processors[1]}"
fi
# The same listing answered by a small node in Node.js that does only that, as a reference beside hopline's figure.
echo "the same listing answered by the reference node in Node.js (bench/node_reference_node.js):"
node_under_test=reference measure fs.listDir "{\"path\":\"$work/small\"}"
measure system.run '{"command":["/bin/true"]}'
