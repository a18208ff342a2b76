#!/bin/sh
# Installs the npm packages of the client tests (playwright-core, ws).
exec sh "$(dirname "$0")/../npm_install.sh" "$(dirname "$0")"
