#!/usr/bin/env bash
# Purpose: the instructions per iteration of the jsonShape `scan` and
# `message` micro-benchmarks, counted by callgrind (for machines without
# hardware counters), for one build or two side by side.
# Usage: bench/shape_ir.sh SHAPE_IR_BIN [OTHER_SHAPE_IR_BIN] [FILTER [ITERATIONS]]
#   SHAPE_IR_BIN: a cardtable-shape-ir (bench/shape_ir.cpp). With a second
#   one, prints both counts and the change from the first to the second.
set -euo pipefail
bins=("$1"); shift
if [[ $# -gt 0 && -x $1 ]]; then bins+=("$1"); shift; fi
filter=${1:-}; iterations=${2:-3}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for k in "${!bins[@]}"; do
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg$k" --combine-dumps=yes \
    "${bins[$k]}" "$filter" "$iterations" >/dev/null 2>"$tmp/log$k" || { cat "$tmp/log$k" >&2; exit 1; }
  # Each client-requested dump: its name, then its totals.
  awk -v n="$iterations" '/^desc: Trigger: Client Request: /{name=$5} /^totals:/{if (name!="") printf "%s %.0f\n", name, $2/n; name=""}' \
    "$tmp/cg$k" >"$tmp/ir$k"
done
if [[ ${#bins[@]} -eq 1 ]]; then
  column -t "$tmp/ir0"
else
  join "$tmp/ir0" "$tmp/ir1" 2>/dev/null | awk '{printf "%-45s %12d %12d %+7.2f%%\n", $1, $2, $3, ($3-$2)*100/$2}'
fi
