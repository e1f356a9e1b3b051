#!/usr/bin/env bash
# Configures and builds nginx from the Debian source (binary and core objects).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src=$top/build/nginx-1.22.1
"$top/scripts/fetch-nginx.sh"
cd "$src"
flags="--with-compat --with-http_ssl_module --with-http_v2_module --with-debug --prefix=$top/build/nginx"
if [ ! -f objs/Makefile ] || [ "$(cat objs/.kwaf-configure 2>/dev/null)" != "$flags" ]; then
    ./configure $flags >/dev/null
    echo "$flags" > objs/.kwaf-configure
fi
make -s -j"$(nproc)" >/dev/null
