#!/usr/bin/env bash
# Purpose: the instructions one player's filing and logout take, counted by
# callgrind (deterministic, whatever the machine's load). Each player churn
# benchmark of cardtable-registry-bench runs under callgrind, counting only
# inside the function its iterations call (playerChurnOnce: as the read
# loop files and drops a player; recordChurnOnce: by the record's own
# operations); the total over the iterations is printed per benchmark.
# Usage: bench/registry_ir.sh REGISTRY_BENCH_BIN
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count() {
  local filter=$1 function=$2
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" --toggle-collect="*$function*" \
    "$bin" --benchmark_filter="$filter" >"$tmp/out" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  local iterations total
  iterations=$(grep -o 'iterations:[0-9]*' "$tmp/out" | head -1 | cut -d: -f2)
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$tmp/cg")
  awk -v name="$filter" -v total="$total" -v n="$iterations" \
    'BEGIN { printf "%-36s %8.1f instructions per logout and filing\n", name, total / n }'
}
count 'BM_PlayerChurn/players:2000/' playerChurnOnce
count 'BM_PlayerChurn/players:100000/' playerChurnOnce
count 'BM_PlayerRecordChurn/players:2000/' recordChurnOnce
