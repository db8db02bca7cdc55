#!/usr/bin/env bash
# The relay's service unit, as `make install` writes it, passes systemd's own
# checks: no unknown or misspelt setting, an executable that exists.
set -euo pipefail
src=$1 relay=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (scripts/install-deps)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|@BINDIR@|$(dirname "$relay")|g" "$src/packaging/corvale-relay.service.in" > "$dir/corvale-relay.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/corvale-relay.service" 2>&1) || {
  echo "$out"; exit 1; }
# verify only warns about settings it does not know; any word about our unit fails the test.
if grep -F "corvale-relay.service" <<<"$out"; then exit 1; fi
grep -q '^ExecStart=.*corvale-relay \$CORVALE_RELAY_ARGS$' "$dir/corvale-relay.service"
echo "unit verified"
