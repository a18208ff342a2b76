#!/bin/sh
# Installs the npm packages of the folder given (a package.json with its
# package-lock.json) exactly as the lock records them, unless node_modules
# already holds that install. Safe to run from several processes at once.
# Usage: tests/npm_install.sh FOLDER
set -eu
cd "$1"

for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "npm_install.sh: $tool not found on PATH" >&2; exit 1; }
done

stamp=node_modules/.cardtable-install
wanted=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
current() { cat "$stamp" 2>/dev/null || true; }

[ "$(current)" = "$wanted" ] && exit 0

# One installer at a time; whoever waited finds the work done.
exec 9<package-lock.json
flock 9
[ "$(current)" = "$wanted" ] && exit 0

# No package here needs its install scripts, nor a browser of its own;
# refusing them keeps any download out.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
