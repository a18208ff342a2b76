#!/usr/bin/env bash
# Builds cardtable and its benchmarks (Release), runs the micro-benchmarks,
# then loads a freshly started server on a loopback port with cardtable-bench
# (pipelined requests, a single request in flight, many idle connections,
# whole sessions one after another, hostile clients beside a probe, and,
# with the server under a data limit, a game.init flood and a burst of
# unfinished values against its memory budget) and prints one table of the
# figures.
# Then the scaling table: 64 connections x 16 in flight with the server on
# 1, 2, 4 and 8 CPUs (as many as the machine has), 1,000 connections x 1 in
# flight on 4, and the resident memory a filed game costs, each beside the
# bare floor server (`limit-peer -bare` of the shared workbench, built from
# its source when that is found; the floor with its log and registry for
# the memory per game).
#
# Environment: BUILD_DIR (default build-bench), RUN_SECONDS (10), WARMUP (2),
# IDLE_HOLD (10), IDLE_CONNS (as many as the descriptor limit allows, at most
# 19500), CHURN_SECONDS (10), CHURN_CONNS (64), HOSTILE_SECONDS (5 per
# shape), HOSTILE_SHAPES (all), MEMORY_LIMIT (the data limit, in bytes, the
# server of the memory runs starts under: 268435456, 256 MiB), MEMORY_SECONDS
# (5: the flood), MEMORY_CONNS (64), MEMORY_BURST (256 connections),
# MEMORY_BURST_BYTES (1048576: each one's unfinished value), MEMORY_AFTER (5
# whole seconds of readings after each memory run), MICRO_FILTER (which micro-benchmarks run; by
# default all but the stage-by-stage figures of the hostile JSON shapes),
# MICRO_ARGS (passed to cardtable-micro), SERVER_LOG (where the servers'
# logs go; /dev/null), SHARED_BENCH (the shared workbench; ../shared/bench
# beside the checkout), SCALING (0 leaves out the scaling table),
# SCALING_RUNS (3: each scaling run is made that many times, turn about with
# the floor's, and the best is shown, the machine being shared).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
run_seconds=${RUN_SECONDS:-10}
warmup=${WARMUP:-2}
idle_hold=${IDLE_HOLD:-10}
churn_seconds=${CHURN_SECONDS:-10}
churn_conns=${CHURN_CONNS:-64}
hostile_seconds=${HOSTILE_SECONDS:-5}
hostile_shapes=${HOSTILE_SHAPES:-all}
server_log=${SERVER_LOG:-/dev/null}
memory_limit=${MEMORY_LIMIT:-268435456}
memory_seconds=${MEMORY_SECONDS:-5}
memory_conns=${MEMORY_CONNS:-64}
memory_burst=${MEMORY_BURST:-256}
memory_burst_bytes=${MEMORY_BURST_BYTES:-1048576}
memory_after=${MEMORY_AFTER:-5}

shared_bench=${SHARED_BENCH:-$root/../shared/bench}
scaling=${SCALING:-1}
scaling_runs=${SCALING_RUNS:-3}

work=$(mktemp -d)
server_pid=""

stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-dev >/dev/null
if ! ninja -C "$build" -t targets all 2>/dev/null | grep -q '^cardtable-bench:'; then
  echo "Google Benchmark was not found (libbenchmark-dev): the bench targets are not configured" >&2
  exit 1
fi
ninja -C "$build" cardtable cardtable-bench cardtable-micro cardtable-registry-bench
server_bin=$build/server/main/cardtable
bench_bin=$build/bench/cardtable-bench
micro_bin=$build/bench/cardtable-micro
registry_bin=$build/bench/cardtable-registry-bench

# The floor server, for comparison: one source file, built as the workbench
# builds it.
floor_bin=""
if [[ -f $shared_bench/peers/limit/main.cpp ]]; then
  floor_bin=$build/peers/limit-peer
  if [[ ! -x $floor_bin || $shared_bench/peers/limit/main.cpp -nt $floor_bin ]]; then
    mkdir -p "$build/peers"
    "${CXX:-g++}" -std=c++17 -O2 -DNDEBUG -pthread "$shared_bench/peers/limit/main.cpp" -o "$floor_bin"
  fi
else
  echo "(no floor server: $shared_bench/peers/limit/main.cpp not found; its column stays empty)"
fi

# Descriptors: the servers and the load tool inherit the raised soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit=$(ulimit -n)
if [[ $fd_limit == unlimited ]]; then fd_limit=1048576; fi
idle_conns=${IDLE_CONNS:-$(( fd_limit - 100 < 19500 ? fd_limit - 100 : 19500 ))}
if (( idle_conns < 1 )); then idle_conns=1; fi

# CPUs: with eight or more, the server gets four and the load tool four
# others, so that they do not compete; with four to seven, half each.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
server_pin=()
bench_pin=()
bench_threads=4
if (( ${#cpus[@]} >= 8 )); then
  server_pin=(taskset -c "$(IFS=,; echo "${cpus[*]:0:4}")")
  bench_pin=(taskset -c "$(IFS=,; echo "${cpus[*]:4:4}")")
elif (( ${#cpus[@]} >= 4 )); then
  half=$(( ${#cpus[@]} / 2 ))
  server_pin=(taskset -c "$(IFS=,; echo "${cpus[*]:0:$half}")")
  bench_pin=(taskset -c "$(IFS=,; echo "${cpus[*]:$half}")")
  bench_threads=$(( ${#cpus[@]} - half ))
else
  bench_threads=${#cpus[@]}
fi
# The server runs one worker per CPU it may use: one attacker for each.
server_cpus=${#cpus[@]}
if (( ${#cpus[@]} >= 8 )); then server_cpus=4; elif (( ${#cpus[@]} >= 4 )); then server_cpus=$half; fi

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# Starts a fresh server on a free loopback port below the ephemeral range;
# sets server_pid and port. Arguments, if any: the pinning and the server's
# command instead of the defaults.
start_server() {
  local command=("${server_pin[@]}" "$server_bin")
  if (( $# > 0 )); then command=("$@"); fi
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( 20000 + RANDOM % 12000 ))
    port_in_use "$port" && continue
    "${command[@]}" "-addr=127.0.0.1:$port" 2>>"$server_log" &
    server_pid=$!
    local waited
    for waited in $(seq 1 100); do
      if port_in_use "$port"; then return 0; fi
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      sleep 0.05
    done
    stop_server
  done
  echo "could not start ${command[*]} on a loopback port" >&2
  exit 1
}

# Runs one load against a fresh server; its RESULT line goes to $work/NAME.
scenario() {
  local name=$1
  shift
  echo
  echo "== $name: cardtable-bench $*"
  start_server
  local args=("$@" --host 127.0.0.1 --port "$port")
  if [[ $1 == idle ]]; then args+=(--pid "$server_pid"); fi
  if [[ $1 != hostile ]]; then args+=(--threads "$bench_threads"); fi
  local status=0
  "${bench_pin[@]}" "$bench_bin" "${args[@]}" | tee "$work/$name.out" || status=$?
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  if (( status != 0 )); then echo "($name: cardtable-bench ended with status $status)"; fi
  stop_server
}

# The memory budget a server derives from the memory it may use: the limit
# less room for the kernel's socket buffers, an eighth of the limit and at
# least 16 MiB. This is the one place the rule is written down here.
budget_for() {
  local limit=$1 room=$(( $1 / 8 ))
  if (( room < 16 * 1024 * 1024 )); then room=$(( 16 * 1024 * 1024 )); fi
  if (( room > limit / 2 )); then room=$(( limit / 2 )); fi
  echo $(( limit - room ))
}
memory_budget=$(budget_for "$memory_limit")

# A memory run against a fresh server under `prlimit --data=MEMORY_LIMIT`,
# its readings set beside the budget; its RESULT line goes to $work/NAME.
memory_scenario() {
  local name=$1
  shift
  echo
  echo "== $name: cardtable-bench $* (server under prlimit --data=$memory_limit, budget $memory_budget bytes)"
  start_server "${server_pin[@]}" prlimit --data="$memory_limit" "$server_bin"
  local status=0
  "${bench_pin[@]}" "$bench_bin" "$@" --host 127.0.0.1 --port "$port" --pid "$server_pid" \
    --budget "$memory_budget" --after "$memory_after" | tee "$work/$name.out" || status=$?
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  if (( status != 0 )); then echo "($name: cardtable-bench ended with status $status)"; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then echo "($name: the server had ended before the run did)"; fi
  stop_server
}

echo
echo "== micro-benchmarks"
# shellcheck disable=SC2086
"${bench_pin[@]}" "$micro_bin" --benchmark_filter="${MICRO_FILTER:--jsonShape/.*/(scan|decode|print)/}" \
  --benchmark_out="$work/micro.csv" --benchmark_out_format=csv ${MICRO_ARGS:-}

scenario run-64x16 run --conns 64 --depth 16 --seconds "$run_seconds" --warmup "$warmup"
scenario run-1x1 run --conns 1 --depth 1 --seconds "$run_seconds" --warmup "$warmup"
scenario idle idle --conns "$idle_conns" --hold "$idle_hold" --sources 8
scenario churn churn --conns "$churn_conns" --seconds "$churn_seconds" --warmup "$warmup" --sources 8
scenario hostile hostile --attackers "$server_cpus" --seconds "$hostile_seconds" --shapes "$hostile_shapes"
memory_scenario memory-flood memory --conns "$memory_conns" --seconds "$memory_seconds" --threads "$bench_threads"
memory_scenario memory-burst memory --conns 0 --burst "$memory_burst" --burst-bytes "$memory_burst_bytes"

# The scaling runs: the server on the first N CPUs (N = 1, 2, 4, 8 while
# enough are left), the load tool on all the CPUs after the largest N, the
# same for every row; each row beside the floor server with as many threads.
scale_counts=()
load_cpus=()
if (( scaling != 0 )); then
  keep=$(( ${#cpus[@]} / 2 < 4 ? ${#cpus[@]} / 2 : 4 ))
  for n in 1 2 4 8; do
    if (( n <= ${#cpus[@]} - keep || n == 1 )); then scale_counts+=("$n"); fi
  done
  largest=${scale_counts[-1]}
  load_cpus=("${cpus[@]:$largest}")
  if (( ${#load_cpus[@]} == 0 )); then load_cpus=("${cpus[@]}"); fi
fi
load_list=$(IFS=,; echo "${load_cpus[*]}")

# pinned NAME N KIND ARGS...: one run of cardtable-bench against a fresh
# server of KIND (cardtable, bare, floor) on the first N CPUs.
pinned() {
  local name=$1 n=$2 kind=$3
  shift 3
  local server_cpus
  server_cpus=$(IFS=,; echo "${cpus[*]:0:$n}")
  local command=(taskset -c "$server_cpus")
  case $kind in
    cardtable) command+=("$server_bin") ;;
    bare) command+=("$floor_bin" "-threads=$n" -bare) ;;
    floor) command+=("$floor_bin" "-threads=$n") ;;
  esac
  echo
  echo "== $name: $kind on CPUs $server_cpus; cardtable-bench $* (CPUs $load_list)"
  start_server "${command[@]}"
  local status=0
  taskset -c "$load_list" "$bench_bin" "$@" --host 127.0.0.1 --port "$port" --pid "$server_pid" \
    --threads "${#load_cpus[@]}" > "$work/$name.out" || status=$?
  sed -n '/^cardtable-bench/,$p' "$work/$name.out" | grep -v '^RESULT '
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  if (( status != 0 )); then echo "($name: cardtable-bench ended with status $status)"; fi
  stop_server
}

# best NAME: of the runs NAME.1, NAME.2, ..., the one with the most
# replies/s becomes NAME.
best() {
  local name=$1 file top=-1 rate
  for file in "$work/$name".[0-9]*; do
    [[ -f $file && $file != *.out ]] || continue
    rate=$(tr ' ' '\n' < "$file" | sed -n 's/^replies_per_s=//p')
    if awk -v a="${rate:-0}" -v b="$top" 'BEGIN { exit !(a > b) }'; then
      top=${rate:-0}
      cp "$file" "$work/$name"
    fi
  done
}

if (( scaling != 0 )); then
  wide_n=$(( largest < 4 ? largest : 4 ))
  # Each pair side by side, taken turn about, SCALING_RUNS times.
  for (( r = 1; r <= scaling_runs; r++ )); do
    for n in "${scale_counts[@]}"; do
      pinned "scale-$n.$r" "$n" cardtable run --conns 64 --depth 16 --seconds "$run_seconds" --warmup "$warmup"
      if [[ -n $floor_bin ]]; then
        pinned "scale-$n-bare.$r" "$n" bare run --conns 64 --depth 16 --seconds "$run_seconds" --warmup "$warmup"
      fi
    done
    pinned "wide.$r" "$wide_n" cardtable run --conns 1000 --depth 1 --seconds "$run_seconds" --warmup "$warmup"
    if [[ -n $floor_bin ]]; then
      pinned "wide-bare.$r" "$wide_n" bare run --conns 1000 --depth 1 --seconds "$run_seconds" --warmup "$warmup"
    fi
  done
  for n in "${scale_counts[@]}"; do best "scale-$n"; best "scale-$n-bare"; done
  best wide
  best wide-bare
  if [[ -n $floor_bin ]]; then
    # The bare floor files nothing; the floor itself files a game per reply.
    pinned floor-games "$wide_n" floor run --conns 64 --depth 16 --seconds "$run_seconds" --warmup "$warmup"
  fi
  echo
  echo "== registry: threads filing games under the registry's lock (cardtable-registry-bench)"
  taskset -c "$(IFS=,; echo "${cpus[*]:0:$largest}")" "$registry_bin" --benchmark_filter='BM_FileGame(InRegistry|OnEventLoop)' \
    --benchmark_out="$work/registry.csv" --benchmark_out_format=csv
fi

# field NAME KEY: the value of KEY in the RESULT line of scenario NAME.
field() { tr ' ' '\n' < "$work/$1" | sed -n "s/^$2=//p"; }

echo
echo "== cardtable figures (server pinned: ${server_pin[*]:-no}; load tool: ${bench_pin[*]:-no}, $bench_threads threads)"
printf '%-44s %24s\n' "micro-benchmark" "ns per iteration"
# The CSV starts after the context lines, with its header row.
awk -F, 'started && NF > 4 {
           gsub(/"/, "", $1)
           scale = $5 == "us" ? 1e3 : $5 == "ms" ? 1e6 : $5 == "s" ? 1e9 : 1
           if ($9 == "true") printf "  %-42s %24s\n", $1, "failed"
           else printf "  %-42s %24.1f\n", $1, $3 * scale
         }
         /^name,/ { started = 1 }' "$work/micro.csv"
printf '%-44s %24s\n' "load" "figure"
row() { printf '  %-42s %24s\n' "$1" "$2"; }
row "run 64x16 replies/s" "$(field run-64x16 replies_per_s)"
row "run 64x16 latency p50 / p99 / p99.9 (us)" "$(field run-64x16 p50_us) / $(field run-64x16 p99_us) / $(field run-64x16 p999_us)"
row "run 64x16 errors" "$(field run-64x16 errors)"
row "run 1x1 replies/s" "$(field run-1x1 replies_per_s)"
row "run 1x1 latency p50 / p99 / p99.9 (us)" "$(field run-1x1 p50_us) / $(field run-1x1 p99_us) / $(field run-1x1 p999_us)"
row "run 1x1 errors" "$(field run-1x1 errors)"
row "idle connections upgraded" "$(field idle upgraded) of $(field idle conns)"
row "idle upgrades/s" "$(field idle upgrades_per_s)"
row "idle server RSS before / held (KiB)" "$(field idle rss_before_kib) / $(field idle rss_after_kib)"
row "idle server bytes per connection" "$(field idle bytes_per_conn)"
row "idle close echoes / errors" "$(field idle echoes) / $(field idle errors)"
row "churn sessions/s ($churn_conns concurrent)" "$(field churn sessions_per_s)"
row "churn session p50 / p99 (us)" "$(field churn p50_us) / $(field churn p99_us)"
row "churn errors" "$(field churn errors)"
# One row per shape of the hostile load, in the order it ran them.
for shape in $(tr ' ' '\n' < "$work/hostile" | sed -n 's/_replies=.*//p'); do
  if [[ $(field hostile "${shape}_replies") == 0 ]]; then
    figure="no reply at all"
  else
    figure="$(field hostile "${shape}_p50_ms") / $(field hostile "${shape}_p99_ms") / $(field hostile "${shape}_max_ms")"
  fi
  missed=$(field hostile "${shape}_missed")
  if [[ -n $missed && $missed != 0 ]]; then figure="$figure ($missed missed)"; fi
  row "hostile $shape probe p50/p99/max (ms)" "$figure"
done
row "hostile shapes within p99 50 ms, max 250 ms" "$(field hostile met) of $(field hostile shapes) ($(field hostile attackers) attackers)"
# The memory runs: readings in KiB beside the budget, probe times in ms.
share() { awk -v k="$1" -v b="$2" 'BEGIN { if (k ~ /^[0-9]+$/ && b + 0 > 0) printf "%.1f%%", k * 100 / b; else print "-" }'; }
in_ms() { awk -v u="$1" 'BEGIN { if (u ~ /^[0-9.]+$/) printf "%.2f", u / 1000; else print "-" }'; }
memory_row() {
  local name=$1 label=$2 peak
  peak=$(field "$name" peak_rss_kib)
  row "$label peak RSS KiB (of budget)" "$peak ($(share "$peak" "$(field "$name" budget_kib)"))"
  row "$label probe p99 / max (ms)" \
    "$(in_ms "$(field "$name" probe_p99_us)") / $(in_ms "$(field "$name" probe_max_us)") ($(field "$name" probe_missed) missed)"
  row "$label ends 1013/other/no frame/503" \
    "$(field "$name" closes_1013) / $(field "$name" closes_other) / $(field "$name" closes_no_frame) / $(field "$name" refused_503)"
  row "$label RSS end / ${memory_after} s after (KiB)" \
    "$(field "$name" rss_end_kib) / $(field "$name" "rss_after_${memory_after}s_kib")"
  local gone=""
  if [[ $(field "$name" server_gone) == 1 ]]; then gone=" (server gone)"; fi
  row "$label errors" "$(field "$name" errors)$gone"
}
row "memory data limit / budget (KiB)" "$(( memory_limit / 1024 )) / $(( memory_budget / 1024 ))"
row "memory flood ($memory_conns x 16, $memory_seconds s) replies" "$(field memory-flood replies)"
memory_row memory-flood "memory flood"
row "memory burst ($memory_burst x $(( memory_burst_bytes / 1024 )) KiB) sent whole" \
  "$(field memory-burst burst_sent) of $(field memory-burst burst_upgraded) upgraded"
memory_row memory-burst "memory burst"

if (( scaling != 0 )); then
  # cell NAME KEY: the field, or "-" when that run was not made.
  cell() { if [[ -f $work/$1 ]]; then local v; v=$(field "$1" "$2"); echo "${v:--}"; else echo "-"; fi; }
  ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
  }
  whole() { awk -v a="$1" 'BEGIN { if (a ~ /^[0-9.]+$/) printf "%.0f", a; else print a }'; }
  echo
  echo "== scaling (server on the first N CPUs, load tool on CPUs $load_list, ${#load_cpus[@]} threads;"
  echo "   best of $scaling_runs runs each, taken turn about with the floor's)"
  printf '%-30s %14s %14s %10s %16s\n' "run" "cardtable" "bare floor" "x bare" "p99 us (ct/bare)"
  for n in "${scale_counts[@]}"; do
    ct=$(cell "scale-$n" replies_per_s)
    bare=$(cell "scale-$n-bare" replies_per_s)
    printf '  %-28s %14s %14s %10s %16s\n' "64x16 replies/s, $n CPU$( (( n > 1 )) && echo s)" "$(whole "$ct")" \
      "$(whole "$bare")" "$(ratio "$ct" "$bare")" "$(cell "scale-$n" p99_us) / $(cell "scale-$n-bare" p99_us)"
  done
  if [[ -f $work/scale-4 ]]; then
    printf '  %-28s %14s\n' "8 CPUs / 4 CPUs (cardtable)" "$(ratio "$(cell scale-8 replies_per_s)" "$(cell scale-4 replies_per_s)")"
  fi
  ct=$(cell wide replies_per_s)
  bare=$(cell wide-bare replies_per_s)
  printf '  %-28s %14s %14s %10s %16s\n' "1000x1 replies/s, $wide_n CPUs" "$(whole "$ct")" "$(whole "$bare")" \
    "$(ratio "$ct" "$bare")" \
    "$(cell wide p99_us) / $(cell wide-bare p99_us)"
  # The most games filed in one window give the steadiest figure.
  most=""
  for n in "${scale_counts[@]}"; do
    if [[ -z $most ]] || awk -v a="$(cell "scale-$n" replies)" -v b="$(cell "$most" replies)" 'BEGIN { exit !(a > b) }'; then
      most="scale-$n"
    fi
  done
  printf '  %-28s %14s %14s %10s\n' "bytes per filed game" "$(cell "$most" bytes_per_game)" \
    "$(cell floor-games bytes_per_game) (floor)" ""
  if [[ -f $work/registry.csv ]]; then
    # Filings by plain threads, which wait for the lock, and beside them by
    # threads that set games aside as the server's workers do.
    printf '  %-28s %14s %14s\n' "registry filings/s" "waiting" "set aside"
    awk -F, 'started && NF > 4 {
               gsub(/"/, "", $1)
               n = $1; sub(/.*threads:/, "", n)
               w = $1; sub(/.*work:/, "", w); sub(/\/.*/, "", w)
               key = n " thr, work " w
               for (i = 1; i <= NF; i++) if (col[i] == "items_per_second") rate = $i
               if ($1 ~ /OnEventLoop/) { aside[key] = rate } else { waiting[key] = rate; keys[++count] = key }
             }
             /^name,/ { started = 1; for (i = 1; i <= NF; i++) col[i] = $i }
             END {
               for (k = 1; k <= count; k++)
                 printf "  %-28s %14.0f %14s\n", "  " keys[k], waiting[keys[k]],
                        keys[k] in aside ? sprintf("%.0f", aside[keys[k]]) : "-"
             }' "$work/registry.csv"
  fi
fi
