#!/usr/bin/env bash
# The figures the desktop's runtime thread count is set from, each a ratio to a baseline of the same run:
#  - the desktop's own node on the application runtime at each thread count beside the same node on hopline's
#    single-thread runtime (desktop_node_bench: fs.listDir, system.run, four system.run at once, a small listing
#    behind a large one, and a gateway client request on the same runtime while the node lists a large folder);
#  - the operator connection's request beside the bare gateway client on the same runtime at each thread count
#    (operator_request_bench), the counts taking turns, each run a process of its own.
# The machine's load is printed before, between and after: other work stretches the wall figures and, less so,
# the ratios. From a Release build folder made with -DCMAKE_BUILD_TYPE=Release -DORMEL_SANITIZE=OFF
# -DORMEL_TESTS=OFF -DORMEL_BENCH=ON:
#
#   bench/runtime-size.sh build/bench [repeats] [thread counts]
#   bench/runtime-size.sh build/bench 5 "1 2 4"
set -euo pipefail

build=${1:?usage: runtime-size.sh BUILD_FOLDER [REPEATS] [THREAD_COUNTS]}
repeats=${2:-5}
counts=${3:-1 2 4}

echo "== load before: $(uptime)"
echo "== desktop_node_bench ($repeats rounds)"
"$build/bench/desktop_node_bench" --rounds "$repeats" --threads "$(echo $counts | tr ' ' ',')"
echo
echo "== load between: $(uptime)"
echo "== operator_request_bench, thread counts taking turns, $repeats runs each"
declare -A ratios operator bare
for ((run = 1; run <= repeats; run++)); do
  for threads in $counts; do
    line=$("$build/bench/operator_request_bench" "$threads")
    echo "$line"
    ratios[$threads]+="$(sed -n 's/.*| ratio \([0-9.]*\).*/\1/p' <<<"$line") "
    operator[$threads]+="$(sed -n 's/.*runtime threads): \([0-9.]*\) us.*/\1/p' <<<"$line") "
    bare[$threads]+="$(sed -n 's/.*bare client request: \([0-9.]*\) us.*/\1/p' <<<"$line") "
  done
done
# "median [min-max]" of a list of numbers.
summary() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk -v f="$2" '{ v[NR] = $1 }
  END { printf f " [" f "-" f "]", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo
echo "median [min-max] over $repeats runs"
echo
echo "| runtime threads | operator request (us) | bare client request (us) | ratio |"
echo "|---|---|---|---|"
for threads in $counts; do
  echo "| $threads | $(summary "${operator[$threads]}" %.1f) | $(summary "${bare[$threads]}" %.1f) | $(summary "${ratios[$threads]}" %.2f) |"
done
echo
echo "== load after: $(uptime)"
