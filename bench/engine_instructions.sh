#!/usr/bin/env bash
# Instructions per event of the connection-FSM rows of bench_engine, counted
# by callgrind: each row runs once with N and once with 2N events of the
# stream, and the difference of the two totals is divided by N, so that the
# start-up and the exit do not count.
#   bench/engine_instructions.sh [path/to/bench_engine] [N]
set -euo pipefail
bench=${1:-build/native/bench/bench_engine}
n=${2:-65536}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

total() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$1" "$2" 2>&1 |
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
}

printf '%-12s %12s\n' row instr/event
for row in switch execute execute_all engine ha_q transport services; do
  a=$(total "$row" "$n")
  b=$(total "$row" $((2 * n)))
  awk -v a="$a" -v b="$b" -v n="$n" -v r="$row" 'BEGIN { printf "%-12s %12.1f\n", r, (b - a) / n }'
done
