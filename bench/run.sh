#!/usr/bin/env bash
# Builds cardtable, its benchmarks and the bare floor server (Release), runs
# the micro-benchmarks, then loads freshly started servers on a loopback
# port with cardtable-bench and prints the figures in tables.
#
# The first table sets each figure of cardtable beside the floor's, with
# the ratio: pipelined requests (64 connections x 16 in flight), a single
# request in flight, many idle connections (the server's memory for each),
# whole sessions one after another (churn) and a storm of clients that all
# connect at once. The floor is cardtable-floor (bench/floor): the same
# exchange on plain epoll and nothing else, which shows what the kernel and
# the load tool allow. Each load runs RUNS times against each server, the
# two taken turn about (cardtable then the floor, the floor then
# cardtable, ...), and the median of each figure is shown, the machine
# being shared.
# The second table holds cardtable's own figures: hostile clients beside a
# probe, and, with the server under a data limit, a game.init flood and a
# burst of unfinished values against its memory budget.
# Then the scaling table: 64 connections x 16 in flight with the server on
# 1, 2, 4 and 8 CPUs (as many as the machine has) and 1,000 connections x 1
# in flight on 4, each beside the floor on as many CPUs, turn about and
# medians as above; the resident memory a filed game costs; and the
# registry's lock under threads filing games.
#
# Environment: BUILD_DIR (default build-bench), RUN_SECONDS (10), WARMUP (2),
# RUNS (3: each load of the first table is run that many times against each
# server), IDLE_HOLD (10), IDLE_CONNS (as many as the descriptor limit
# allows, at most 19500), CHURN_SECONDS (10), CHURN_CONNS (64), STORM_CONNS
# (15000, or as many as the descriptor limit allows), STORM_TIMEOUT (30: the
# seconds a storm may take before those still waiting count as errors),
# HOSTILE_SECONDS (5 per shape), HOSTILE_SHAPES (all), MEMORY_LIMIT (the data
# limit, in bytes, the server of the memory runs starts under: 268435456,
# 256 MiB), MEMORY_SECONDS (5: the flood), MEMORY_CONNS (64), MEMORY_BURST
# (256 connections), MEMORY_BURST_BYTES (1048576: each one's unfinished
# value), MEMORY_AFTER (5 whole seconds of readings after each memory run),
# MICRO_FILTER (which micro-benchmarks run; by default all but the
# stage-by-stage figures of the hostile JSON shapes), MICRO_ARGS (passed to
# cardtable-micro), SERVER_LOG (where the servers' logs go; /dev/null),
# SCALING (0 leaves out the scaling table), SCALING_RUNS (3: each scaling run
# is made that many times against each server, turn about).
# Every run of the load tool is bounded in time (timeout(1)), beyond the
# tool's own limits, so that a server that stops answering cannot hold the
# script.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
run_seconds=${RUN_SECONDS:-10}
warmup=${WARMUP:-2}
runs=${RUNS:-3}
idle_hold=${IDLE_HOLD:-10}
churn_seconds=${CHURN_SECONDS:-10}
churn_conns=${CHURN_CONNS:-64}
storm_timeout=${STORM_TIMEOUT:-30}
hostile_seconds=${HOSTILE_SECONDS:-5}
hostile_shapes=${HOSTILE_SHAPES:-all}
server_log=${SERVER_LOG:-/dev/null}
memory_limit=${MEMORY_LIMIT:-268435456}
memory_seconds=${MEMORY_SECONDS:-5}
memory_conns=${MEMORY_CONNS:-64}
memory_burst=${MEMORY_BURST:-256}
memory_burst_bytes=${MEMORY_BURST_BYTES:-1048576}
memory_after=${MEMORY_AFTER:-5}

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
ninja -C "$build" cardtable cardtable-bench cardtable-floor cardtable-micro cardtable-registry-bench
server_bin=$build/server/main/cardtable
bench_bin=$build/bench/cardtable-bench
floor_bin=$build/bench/cardtable-floor
micro_bin=$build/bench/cardtable-micro
registry_bin=$build/bench/cardtable-registry-bench

# Descriptors: the servers and the load tool inherit the raised soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit=$(ulimit -n)
if [[ $fd_limit == unlimited ]]; then fd_limit=1048576; fi
idle_conns=${IDLE_CONNS:-$(( fd_limit - 100 < 19500 ? fd_limit - 100 : 19500 ))}
if (( idle_conns < 1 )); then idle_conns=1; fi
storm_conns=${STORM_CONNS:-$(( fd_limit - 100 < 15000 ? fd_limit - 100 : 15000 ))}
if (( storm_conns < 1 )); then storm_conns=1; fi

# CPUs: with eight or more, the server gets four and the load tool four
# others, so that they do not compete; with four to seven, half each.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
list_of() { local IFS=,; echo "$*"; }
server_list=""
bench_list=""
bench_threads=4
if (( ${#cpus[@]} >= 8 )); then
  server_list=$(list_of "${cpus[@]:0:4}")
  bench_list=$(list_of "${cpus[@]:4:4}")
elif (( ${#cpus[@]} >= 4 )); then
  half=$(( ${#cpus[@]} / 2 ))
  server_list=$(list_of "${cpus[@]:0:$half}")
  bench_list=$(list_of "${cpus[@]:$half}")
  bench_threads=$(( ${#cpus[@]} - half ))
else
  bench_threads=${#cpus[@]}
fi
server_pin=()
bench_pin=()
if [[ -n $server_list ]]; then server_pin=(taskset -c "$server_list"); bench_pin=(taskset -c "$bench_list"); fi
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

# seconds A B ...: their sum, rounded up to whole seconds, for timeout(1).
seconds() { awk 'BEGIN { s = 0; for (i = 1; i < ARGC; i++) s += ARGV[i]; printf "%d", s == int(s) ? s : int(s) + 1 }' "$@"; }
# Each kind of run's time limit: its phases, the tool's own limits on opening
# (60 s) and closing (5 s; idle and storm 20 s), and room.
run_limit=$(seconds "$run_seconds" "$warmup" 90)
idle_limit=$(seconds "$idle_hold" 110)
churn_limit=$(seconds "$churn_seconds" "$warmup" 30)
storm_limit=$(seconds "$storm_timeout" 50)
hostile_limit=$(seconds "$hostile_seconds" "$hostile_seconds" "$hostile_seconds" "$hostile_seconds" "$hostile_seconds" \
  "$hostile_seconds" "$hostile_seconds" "$hostile_seconds" "$hostile_seconds" 120)
memory_limit_s=$(seconds "$memory_seconds" "$memory_after" "$memory_after" 90)

# ended NAME STATUS LIMIT: says how a run of the load tool that did not end
# well ended.
ended() {
  if (( $2 == 124 || $2 == 137 )); then
    echo "($1: cut off after $3 s)"
  elif (( $2 != 0 )); then
    echo "($1: cardtable-bench ended with status $2)"
  fi
}

# measure FILE KIND SERVER_CPUS LOAD_CPUS THREADS LIMIT ARGS...: one run of
# cardtable-bench with ARGS against a fresh server of KIND (cardtable, or
# floor with one thread per CPU it has), the server on the CPU list
# SERVER_CPUS and the tool on LOAD_CPUS with THREADS threads ("": not
# pinned), stopped after LIMIT seconds at most; its report is shown and its
# RESULT line goes to $work/FILE.
measure() {
  local file=$1 kind=$2 on=$3 load_on=$4 threads=$5 limit=$6
  shift 6
  local pin=() load_pin=() workers=${#cpus[@]}
  if [[ -n $on ]]; then
    pin=(taskset -c "$on")
    workers=$(tr ',' '\n' <<< "$on" | wc -l)
  fi
  if [[ -n $load_on ]]; then load_pin=(taskset -c "$load_on"); fi
  echo
  echo "== $file: $kind on CPUs ${on:-any}; cardtable-bench $* (CPUs ${load_on:-any}, $threads threads)"
  case $kind in
    cardtable) start_server "${pin[@]}" "$server_bin" ;;
    floor) start_server "${pin[@]}" "$floor_bin" "-threads=$workers" ;;
  esac
  local args=("$@" --host 127.0.0.1 --port "$port" --threads "$threads")
  if [[ $1 == run || $1 == idle ]]; then args+=(--pid "$server_pid"); fi
  local status=0
  timeout -k 5 "$limit" "${load_pin[@]}" "$bench_bin" "${args[@]}" > "$work/$file.out" || status=$?
  grep -v '^RESULT ' "$work/$file.out" || true
  grep '^RESULT ' "$work/$file.out" > "$work/$file" || echo "RESULT mode=none" > "$work/$file"
  ended "$file" "$status" "$limit"
  stop_server
}

# turn NAME R ARGS...: the R-th turn of a pair of runs (ARGS as measure's,
# after its KIND), cardtable first when R is odd, the floor first when it is
# even; the files NAME.cardtable.R and NAME.floor.R.
turn() {
  local name=$1 r=$2 kind
  shift 2
  local order=(cardtable floor)
  if (( r % 2 == 0 )); then order=(floor cardtable); fi
  for kind in "${order[@]}"; do measure "$name.$kind.$r" "$kind" "$@"; done
}

# Runs one load of cardtable-bench alone against a fresh cardtable; its
# RESULT line goes to $work/NAME.
scenario() {
  local name=$1
  shift
  echo
  echo "== $name: cardtable-bench $*"
  start_server
  local status=0
  timeout -k 5 "$hostile_limit" "${bench_pin[@]}" "$bench_bin" "$@" --host 127.0.0.1 --port "$port" |
    tee "$work/$name.out" || status=$?
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  ended "$name" "$status" "$hostile_limit"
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
  timeout -k 5 "$memory_limit_s" "${bench_pin[@]}" "$bench_bin" "$@" --host 127.0.0.1 --port "$port" \
    --pid "$server_pid" --budget "$memory_budget" --after "$memory_after" | tee "$work/$name.out" || status=$?
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  ended "$name" "$status" "$memory_limit_s"
  if ! kill -0 "$server_pid" 2>/dev/null; then echo "($name: the server had ended before the run did)"; fi
  stop_server
}

echo
echo "== micro-benchmarks"
# shellcheck disable=SC2086
"${bench_pin[@]}" "$micro_bin" --benchmark_filter="${MICRO_FILTER:--jsonShape/.*/(scan|decode|print)/}" \
  --benchmark_out="$work/micro.csv" --benchmark_out_format=csv ${MICRO_ARGS:-}

# The loads set beside the floor, each made RUNS times against each server.
beside=(
  "run-64x16 $run_limit run --conns 64 --depth 16 --seconds $run_seconds --warmup $warmup"
  "run-1x1 $run_limit run --conns 1 --depth 1 --seconds $run_seconds --warmup $warmup"
  "idle $idle_limit idle --conns $idle_conns --hold $idle_hold --sources 8"
  "churn $churn_limit churn --conns $churn_conns --seconds $churn_seconds --warmup $warmup --sources 8"
  "storm $storm_limit storm --conns $storm_conns --sources 8 --timeout $storm_timeout"
)
for load in "${beside[@]}"; do
  read -r name limit args <<< "$load"
  # shellcheck disable=SC2086
  for (( r = 1; r <= runs; r++ )); do turn "$name" "$r" "$server_list" "$bench_list" "$bench_threads" "$limit" $args; done
done
scenario hostile hostile --attackers "$server_cpus" --seconds "$hostile_seconds" --shapes "$hostile_shapes"
memory_scenario memory-flood memory --conns "$memory_conns" --seconds "$memory_seconds" --threads "$bench_threads"
memory_scenario memory-burst memory --conns 0 --burst "$memory_burst" --burst-bytes "$memory_burst_bytes"

# The scaling runs: the server on the first N CPUs (N = 1, 2, 4, 8 while
# enough are left), the load tool on all the CPUs after the largest N, the
# same for every row; each row beside the floor with as many threads.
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
load_list=$(list_of "${load_cpus[@]}")

if (( scaling != 0 )); then
  wide_n=$(( largest < 4 ? largest : 4 ))
  pipelined=(run --conns 64 --depth 16 --seconds "$run_seconds" --warmup "$warmup")
  # Each pair side by side, taken turn about, SCALING_RUNS times.
  for (( r = 1; r <= scaling_runs; r++ )); do
    for n in "${scale_counts[@]}"; do
      turn "scale-$n" "$r" "$(list_of "${cpus[@]:0:$n}")" "$load_list" "${#load_cpus[@]}" "$run_limit" "${pipelined[@]}"
    done
    turn wide "$r" "$(list_of "${cpus[@]:0:$wide_n}")" "$load_list" "${#load_cpus[@]}" "$run_limit" \
      run --conns 1000 --depth 1 --seconds "$run_seconds" --warmup "$warmup"
  done
  echo
  echo "== registry: threads filing games under the registry's lock (cardtable-registry-bench)"
  taskset -c "$(list_of "${cpus[@]:0:$largest}")" "$registry_bin" --benchmark_filter='BM_FileGame(InRegistry|OnEventLoop)' \
    --benchmark_out="$work/registry.csv" --benchmark_out_format=csv
fi

# field NAME KEY: the value of KEY in the RESULT line of scenario NAME.
field() { tr ' ' '\n' < "$work/$1" | sed -n "s/^$2=//p"; }
# median NAME KEY: the median of KEY over the runs NAME.1, NAME.2, ...
# (of an even number, the mean of the middle two); "-" when none has it.
median() {
  local file
  for file in "$work/$1".[0-9]*; do
    if [[ -f $file && $file != *.out ]]; then tr ' ' '\n' < "$file" | sed -n "s/^$2=//p"; fi
  done | sort -g | awk '{ v[NR] = $1 }
                        END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# ct NAME KEY and fl NAME KEY: the medians of cardtable's and the floor's runs.
ct() { median "$1.cardtable" "$2"; }
fl() { median "$1.floor" "$2"; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.e+-]+$/ && b ~ /^[0-9.e+-]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
# shown VALUE SCALE DIGITS: VALUE divided by SCALE with DIGITS decimals; "-" stays.
shown() { awk -v v="$1" -v s="$2" -v d="$3" 'BEGIN { if (v ~ /^[0-9.e+-]+$/) printf "%.*f", d, v / s; else print v }'; }
row() { printf '  %-42s %24s\n' "$1" "$2"; }
# pair LABEL NAME KEY [SCALE DIGITS]: one figure of both servers and their ratio.
pair() {
  local a b
  a=$(ct "$2" "$3")
  b=$(fl "$2" "$3")
  printf '  %-42s %12s %12s %9s\n' "$1" "$(shown "$a" "${4:-1}" "${5:-0}")" "$(shown "$b" "${4:-1}" "${5:-0}")" \
    "$(ratio "$a" "$b")"
}

echo
echo "== cardtable beside the floor (servers on CPUs ${server_list:-any}; load tool on CPUs ${bench_list:-any}," \
  "$bench_threads threads; the median of $runs runs of each, taken turn about)"
printf '%-44s %12s %12s %9s\n' "load" "cardtable" "floor" "x floor"
pair "run 64x16 replies/s" run-64x16 replies_per_s
pair "run 64x16 latency p99 (us)" run-64x16 p99_us
pair "run 1x1 replies/s" run-1x1 replies_per_s
pair "run 1x1 latency p99 (us)" run-1x1 p99_us
pair "idle server bytes per connection" idle bytes_per_conn
pair "idle upgrades/s ($idle_conns connections)" idle upgrades_per_s
pair "churn sessions/s ($churn_conns concurrent)" churn sessions_per_s
pair "churn session p99 (us)" churn p99_us
pair "storm of $storm_conns: until every reply (s)" storm storm_s 1 3
pair "storm upgrade p50 (ms)" storm upgrade_p50_us 1000 1
pair "storm upgrade p99 (ms)" storm upgrade_p99_us 1000 1
pair "storm upgrade max (ms)" storm upgrade_max_us 1000 1
pair "storm reply p99 (ms)" storm reply_p99_us 1000 1
errors_of() {
  local name all=""
  for name in run-64x16 run-1x1 idle churn storm; do all="$all${all:+/}$(median "$name.$1" errors)"; done
  echo "$all"
}
printf '  %-42s %12s %12s\n' "errors (64x16/1x1/idle/churn/storm)" "$(errors_of cardtable)" "$(errors_of floor)"
printf '  %-42s %s\n' "storm: somaxconn / tcp_max_syn_backlog" "$(ct storm somaxconn) / $(ct storm syn_backlog)"

echo
echo "== cardtable figures (server pinned: ${server_pin[*]:-no}; load tool: ${bench_pin[*]:-no}, $bench_threads threads;"
echo "   the loads above: medians of cardtable's $runs runs)"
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
row "run 64x16 latency p50 / p99 / p99.9 (us)" "$(ct run-64x16 p50_us) / $(ct run-64x16 p99_us) / $(ct run-64x16 p999_us)"
row "run 1x1 latency p50 / p99 / p99.9 (us)" "$(ct run-1x1 p50_us) / $(ct run-1x1 p99_us) / $(ct run-1x1 p999_us)"
row "idle connections upgraded" "$(ct idle upgraded) of $(ct idle conns)"
row "idle server RSS before / held (KiB)" "$(ct idle rss_before_kib) / $(ct idle rss_after_kib)"
row "idle close echoes" "$(ct idle echoes)"
row "churn session p50 / p99 (us)" "$(ct churn p50_us) / $(ct churn p99_us)"
row "storm replies / close echoes" "$(ct storm replies) / $(ct storm echoes)"
row "storm connect / upgrade errors" "$(ct storm connect_errors) / $(ct storm upgrade_errors)"
row "storm no upgrade / no reply in ${storm_timeout} s" "$(ct storm no_upgrade) / $(ct storm no_reply)"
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
  echo
  echo "== scaling (server on the first N CPUs, load tool on CPUs $load_list, ${#load_cpus[@]} threads;"
  echo "   the median of $scaling_runs runs each, taken turn about with the floor's)"
  printf '%-30s %14s %14s %10s %18s\n' "run" "cardtable" "floor" "x floor" "p99 us (ct/floor)"
  scale_row() {
    printf '  %-28s %14s %14s %10s %18s\n' "$1" "$(shown "$(ct "$2" replies_per_s)" 1 0)" \
      "$(shown "$(fl "$2" replies_per_s)" 1 0)" "$(ratio "$(ct "$2" replies_per_s)" "$(fl "$2" replies_per_s)")" \
      "$(shown "$(ct "$2" p99_us)" 1 0) / $(shown "$(fl "$2" p99_us)" 1 0)"
  }
  for n in "${scale_counts[@]}"; do
    scale_row "64x16 replies/s, $n CPU$( (( n > 1 )) && echo s)" "scale-$n"
  done
  if [[ -f $work/scale-8.cardtable.1 ]]; then
    printf '  %-28s %14s\n' "8 CPUs / 4 CPUs (cardtable)" \
      "$(ratio "$(ct scale-8 replies_per_s)" "$(ct scale-4 replies_per_s)")"
  fi
  scale_row "1000x1 replies/s, $wide_n CPUs" wide
  # The most games filed in one window give the steadiest figure; the floor
  # keeps nothing of a game.
  most=""
  for n in "${scale_counts[@]}"; do
    if [[ -z $most ]] || awk -v a="$(ct "scale-$n" replies)" -v b="$(ct "$most" replies)" 'BEGIN { exit !(a > b) }'; then
      most="scale-$n"
    fi
  done
  printf '  %-28s %14s %14s\n' "bytes per filed game" "$(ct "$most" bytes_per_game)" "(keeps none)"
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
