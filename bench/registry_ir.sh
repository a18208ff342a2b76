#!/usr/bin/env bash
# Purpose: the instructions a player's filing and logout take, counted by
# callgrind (deterministic, whatever the machine's load). Each benchmark of
# cardtable-registry-bench named below runs under callgrind, counting only
# inside the function named with it: playerChurnOnce, a logout and a filing
# as the read loop makes them at a steady number of players;
# recordChurnOnce, the same by the record's own operations; BM_PlayerBytes,
# a burst of players filed and then all dropped, the table growing and
# shrinking with them. The count is printed per logout and filing.
# Usage: bench/registry_ir.sh REGISTRY_BENCH_BIN
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# count BENCHMARK FUNCTION PAIRS: PAIRS filings and logouts in all (0: one
# an iteration).
count() {
  local filter=$1 function=$2 pairs=$3
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" --toggle-collect="*$function*" \
    "$bin" --benchmark_filter="$filter" >"$tmp/out" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  if [[ $pairs == 0 ]]; then pairs=$(grep -o 'iterations:[0-9]*' "$tmp/out" | head -1 | cut -d: -f2); fi
  local total
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$tmp/cg")
  awk -v name="$filter" -v total="$total" -v n="$pairs" \
    'BEGIN { printf "%-36s %8.1f instructions per logout and filing\n", name, total / n }'
}
count 'BM_PlayerChurn/players:2000/' playerChurnOnce 0
count 'BM_PlayerChurn/players:100000/' playerChurnOnce 0
count 'BM_PlayerRecordChurn/players:2000/' recordChurnOnce 0
count 'BM_PlayerBytes/players:100000/' BM_PlayerBytes 100000
