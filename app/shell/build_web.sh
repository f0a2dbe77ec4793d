#!/bin/sh
# Installs the front end's packages when the lock file changed since the last
# install, then builds it into OUT. Usage: build_web.sh WEB_DIR OUT_DIR
set -eu
web=$1
out=$2
sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$web/node_modules/.zv-installed" 2>/dev/null || true)" != "$sum" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$sum" > "$web/node_modules/.zv-installed"
fi
cd "$web"
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
