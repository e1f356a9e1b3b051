#!/usr/bin/env bash
# Fetches Debian's nginx 1.22.1 source package into build/ (once).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dst=$top/build
src=$dst/nginx-1.22.1
[ -f "$src/configure" ] && exit 0
mkdir -p "$dst"
cd "$dst"
# The newest listed version is not always on the mirror: try each, newest first.
for v in $(apt-cache showsrc nginx | awk '/^Version: 1\.22\.1/ {print $2}' | sort -rV | uniq); do
    rm -rf "$src"
    if apt-get source -q "nginx=$v" >/dev/null 2>&1 && [ -f "$src/configure" ]; then
        echo "nginx source $v"
        exit 0
    fi
done
echo "cannot fetch nginx 1.22.1 source" >&2
exit 1
