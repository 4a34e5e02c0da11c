#!/usr/bin/env bash
# Every figure of the node path, each beside its baseline from the same run, from a Release build folder made with
# -DCMAKE_BUILD_TYPE=Release -DORMEL_SANITIZE=OFF -DORMEL_TESTS=OFF -DORMEL_BENCH=ON:
#  - one invocation through the command runtime beside a bare request (node_runtime_bench);
#  - system.run of /bin/true beside a bare spawn and wait, idle memory and threads, 1 GiB of child output beside
#    cat to /dev/null, and a minimal node's spawn over loopback as the least any node pays (hopline_bench), and
#    system.run again with everything kept on one processor;
#  - fs.listDir (and system.run) at a Node.js gateway beside its bare ping round trip (node-gateway-bench.sh);
#  - the gateway client's request round trip beside bare Beast clients (gateway_client_bench).
# The machine's load is printed before and after: other work on the machine stretches every wall figure, the
# ratios less so, and the CPU figures of hopline_bench least.
#
#   bench/node-path-benches.sh build/h-speed-rel
set -euo pipefail

build=${1:?usage: node-path-benches.sh BUILD_FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
echo "== node_runtime_bench"
"$build/bench/node_runtime_bench"
echo "== hopline_bench"
"$build/bench/hopline_bench" "$build/src/hopline/hopline"
# system.run's gateway-thread figure again, with the bench, its gateway, hopline and every child kept on one
# processor: what the programs do, without the wake-ups of idle processors that free placement adds to both figures
# (a virtual machine pays dearly for those, and pays them differently from run to run).
first=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | cut -d, -f1 | cut -d- -f1)
if command -v taskset >/dev/null; then
  echo "== hopline_bench kept on processor $first"
  taskset -c "$first" "$build/bench/hopline_bench" "$build/src/hopline/hopline" --gateway-thread-only
fi
echo "== node-gateway-bench.sh"
"$here/node-gateway-bench.sh" "$build/src/hopline/hopline"
echo "== gateway_client_bench"
"$build/bench/gateway_client_bench"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
