#!/bin/sh
# Installs the npm packages of the protocol document's check (@asyncapi/parser).
# `make deps` runs it.
exec sh "$(dirname "$0")/../npm_install.sh" "$(dirname "$0")"
