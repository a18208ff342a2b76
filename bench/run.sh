#!/usr/bin/env bash
# Builds cardtable and its benchmarks (Release), runs the micro-benchmarks,
# then loads a freshly started server on a loopback port with cardtable-bench
# (pipelined requests, a single request in flight, many idle connections,
# whole sessions one after another) and prints one table of the figures.
#
# Environment: BUILD_DIR (default build-bench), RUN_SECONDS (10), WARMUP (2),
# IDLE_HOLD (10), IDLE_CONNS (as many as the descriptor limit allows, at most
# 19500), CHURN_SECONDS (10), CHURN_CONNS (64), MICRO_FILTER (which
# micro-benchmarks run; by default all but the stage-by-stage figures of the
# hostile JSON shapes), MICRO_ARGS (passed to cardtable-micro), SERVER_LOG
# (where the servers' logs go; /dev/null).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
run_seconds=${RUN_SECONDS:-10}
warmup=${WARMUP:-2}
idle_hold=${IDLE_HOLD:-10}
churn_seconds=${CHURN_SECONDS:-10}
churn_conns=${CHURN_CONNS:-64}
server_log=${SERVER_LOG:-/dev/null}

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
ninja -C "$build" cardtable cardtable-bench cardtable-micro
server_bin=$build/server/main/cardtable
bench_bin=$build/bench/cardtable-bench
micro_bin=$build/bench/cardtable-micro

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

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# Starts a fresh server on a free loopback port below the ephemeral range;
# sets server_pid and port.
start_server() {
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( 20000 + RANDOM % 12000 ))
    port_in_use "$port" && continue
    "${server_pin[@]}" "$server_bin" "-addr=127.0.0.1:$port" 2>>"$server_log" &
    server_pid=$!
    local waited
    for waited in $(seq 1 100); do
      if port_in_use "$port"; then return 0; fi
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      sleep 0.05
    done
    stop_server
  done
  echo "could not start cardtable on a loopback port" >&2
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
  local status=0
  "${bench_pin[@]}" "$bench_bin" "${args[@]}" --threads "$bench_threads" | tee "$work/$name.out" || status=$?
  grep '^RESULT ' "$work/$name.out" > "$work/$name" || echo "RESULT mode=none" > "$work/$name"
  if (( status != 0 )); then echo "($name: cardtable-bench ended with status $status)"; fi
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
