#!/bin/sh
# Runs one fuzz target for FUZZ_SECONDS (default 60) over its seed corpus.
# New inputs go to a work corpus beside the binary; a crash, leak or
# sanitizer report fails the run and leaves the input in ARTIFACTS.
# Usage: run_fuzzer.sh TARGET SEED_DIR WORK_DIR
set -eu
target=$1 seeds=$2 work=$3
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
