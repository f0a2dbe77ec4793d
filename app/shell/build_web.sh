#!/bin/sh
# Installs the front end's packages when the lock file changed since the last
# install, then builds it into OUT. Usage: build_web.sh WEB_DIR OUT_DIR [NODE_DIR]
# NODE_DIR, when given, goes first on PATH: npm and the tools it starts run on
# that Node.js rather than the system's.
set -eu
web=$1
out=$2
if [ $# -ge 3 ]; then PATH=$3:$PATH; export PATH; fi
sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$web/node_modules/.zv-installed" 2>/dev/null || true)" != "$sum" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$sum" > "$web/node_modules/.zv-installed"
fi
cd "$web"
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
