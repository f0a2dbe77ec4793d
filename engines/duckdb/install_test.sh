#!/usr/bin/env bash
# The DuckDB fetch of install-deps: a package that does not match its pinned
# checksum stops the install with a clear message and leaves no folder behind.
# Runs a copy of the script with one checksum changed, into a scratch folder.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
sed 's/5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed/0000000000000000000000000000000000000000000000000000000000000000/' \
  "$script" >"$work/scripts/install-deps"
chmod +x "$work/scripts/install-deps"
if grep -q 5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed "$work/scripts/install-deps"; then
  echo "FAIL: the checksum to change was not found" >&2; exit 1
fi
set +e
ZV_DEPS_DIR=$work/deps "$work/scripts/install-deps" 2>"$work/err"
rc=$?
set -e
if [ "$rc" -eq 0 ]; then echo "FAIL: a wrong checksum did not stop the install" >&2; exit 1; fi
if ! grep -q "duckdb-1.4.4.tgz does not match its pinned checksum" "$work/err"; then
  echo "FAIL: unclear message:" >&2; cat "$work/err" >&2; exit 1
fi
if [ -n "$(ls -A "$work/deps" 2>/dev/null)" ]; then
  echo "FAIL: a partial folder was left behind:" >&2; ls -A "$work/deps" >&2; exit 1
fi
echo "wrong checksum: refused, nothing left behind"
