#!/bin/sh
# Installs the npm packages of the client tests (playwright-core, ws) exactly
# as package-lock.json records them, unless node_modules already holds that
# install. Safe to run from several test processes at once.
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

# No package here has install scripts; refusing them keeps any download out.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
