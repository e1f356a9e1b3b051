#!/usr/bin/env bash
# Installs what the build, the tests and the demo need: Debian packages
# (with deb-src enabled for nginx's source) and the project's Python venv.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

sudo_=""
[ "$(id -u)" = 0 ] || sudo_=sudo
# apt_get: apt-get once no other apt holds the package locks
. "$top/scripts/apt-wait.sh"

# deb-src entries for `apt-get source nginx`
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types: deb$' "$f" && $sudo_ sed -i 's/^Types: deb$/Types: deb deb-src/' "$f" && rm -f "$top/build/.apt-updated"
done
if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && ! grep -q '^deb-src ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo_ tee -a /etc/apt/sources.list >/dev/null
    rm -f "$top/build/.apt-updated"
fi

mkdir -p "$top/build"
wanted=$(grep -v '^#' "$top/scripts/apt-packages.txt" | grep -v '^$' | tr '\n' ' ')
missing=$(dpkg-query -W -f='${Package} ${Status}\n' $wanted 2>/dev/null | awk '$4!="installed"{print $1}' || true)
for p in $wanted; do dpkg-query -W "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ ! -f "$top/build/.apt-updated" ] || [ -n "${missing// /}" ]; then
    apt_get update -qq
    touch "$top/build/.apt-updated"
fi
if [ -n "${missing// /}" ]; then
    # services installed only for tests must not start at boot or on install
    printf '#!/bin/sh\nexit 101\n' | $sudo_ tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_ chmod +x /usr/sbin/policy-rc.d
    trap '$sudo_ rm -f /usr/sbin/policy-rc.d' EXIT
    apt_get install -y -qq --no-install-recommends $missing >/dev/null
    $sudo_ rm -f /usr/sbin/policy-rc.d
    trap - EXIT
    # Debian's nginx only runs under the benchmarks, from their own
    # configuration: it never serves port 80 at boot either
    case " $(echo $missing) " in
    *" libnginx-mod-http-modsecurity "*)
        $sudo_ update-rc.d nginx disable >/dev/null 2>&1 || true
        $sudo_ deb-systemd-helper disable nginx.service >/dev/null 2>&1 || true ;;
    esac
fi

# Python: 3.10 where the machine has it, else its python3
py=""
for c in python3.10 /root/.pyenv/versions/3.10*/bin/python3.10 /usr/bin/python3.10 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys' >/dev/null 2>&1; then py=$(command -v "$c"); break; fi
done
venv=$top/.venv
if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv" 2>/dev/null || { apt_get install -y -qq python3-venv >/dev/null; "$py" -m venv "$venv"; }
fi
stamp=$venv/.requirements
if ! cmp -s "$top/requirements.txt" "$stamp"; then
    "$venv/bin/pip" install -q --upgrade pip >/dev/null
    "$venv/bin/pip" install -q -r "$top/requirements.txt"
    cp "$top/requirements.txt" "$stamp"
fi
