#!/usr/bin/env bash
# The server's own work per reply in instructions, counted by callgrind,
# which does not depend on how loaded the machine is: the whole server runs
# under callgrind twice, for one connection with 16 game.init requests in
# flight, N1 and then N2 replies in all; the difference of the two totals
# over N2 - N1 is what one more reply costs (start-up and the connection's
# set-up cancel out).
# Usage: bench/ir_per_reply.sh SERVER_BIN [N1 N2]   (defaults 20000 120000)
set -euo pipefail
bin=$1
n1=${2:-20000}
n2=${3:-120000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total() {
  local n=$1 port=$(( 20000 + RANDOM % 10000 ))
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.$n" "$bin" -addr "127.0.0.1:$port" 2>/dev/null &
  local pid=$!
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
    sleep 0.2
  done
  python3 "$here/ir_client.py" 127.0.0.1 "$port" "$n" 16 >/dev/null
  sleep 0.5
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^(summary|totals):/ { print $2; exit }' "$tmp/cg.$n"
}

a=$(total "$n1")
b=$(total "$n2")
awk -v a="$a" -v b="$b" -v n1="$n1" -v n2="$n2" 'BEGIN { printf "instructions per reply: %.1f\n", (b - a) / (n2 - n1) }'
