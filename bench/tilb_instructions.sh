#!/usr/bin/env bash
# Instructions per write of bench_tilb's rows, counted by callgrind: each row
# runs once with N and once with 2N writes, and the difference of the two
# totals is divided by N, so that the set-up and the exit do not count.
#   bench/tilb_instructions.sh [path/to/bench_tilb] [N]
set -euo pipefail
bench=${1:-build/native/bench/bench_tilb}
n=${2:-200}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

total() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$@" 2>&1 >/dev/null |
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
}

printf '%-10s %4s %5s %5s %14s\n' row dbs adds sync instr/write
for args in "library 1 1 0" "library 1 1 1" "baseline 1 1 0" "library 4 16 0" "library 4 16 1" "baseline 4 16 0"; do
  set -- $args
  a=$(total "$1" "$2" "$3" "$4" "$n")
  b=$(total "$1" "$2" "$3" "$4" $((2 * n)))
  awk -v a="$a" -v b="$b" -v n="$n" -v r="$1" -v d="$2" -v k="$3" -v s="$4" \
    'BEGIN { printf "%-10s %4s %5s %5s %14.0f\n", r, d, k, s, (b - a) / n }'
done
