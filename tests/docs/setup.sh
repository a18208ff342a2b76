#!/bin/sh
# Installs the npm packages of the protocol document's check (@asyncapi/parser)
# exactly as package-lock.json records them, unless node_modules already holds
# that install. `make deps` runs it; safe to run from several processes at once.
set -eu
cd "$(dirname "$0")"

for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "setup.sh: $tool not found on PATH" >&2; exit 1; }
done

stamp=node_modules/.cardtable-install
wanted=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
current() { cat "$stamp" 2>/dev/null || true; }

[ "$(current)" = "$wanted" ] && exit 0

# One installer at a time; whoever waited finds the work done.
exec 9<package-lock.json
flock 9
[ "$(current)" = "$wanted" ] && exit 0

# No package here needs its install scripts; refusing them keeps any download out.
npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
