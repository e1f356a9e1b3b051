# Sourced by install-deps.sh: `apt_get ARGS` runs `$sudo_ apt-get ARGS` once
# no other apt holds the package locks. On a fresh machine apt often runs
# at boot (unattended upgrades); apt-get itself would stop at once, and
# apt-get update does not even take apt's DPkg::Lock::Timeout.

# seconds to wait for the locks, for each apt-get
apt_lock_wait=${APT_LOCK_WAIT:-300}
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock
           /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# "PID (NAME)" of the process holding a POSIX lock on file $1; nothing when
# the file is free or absent.
lock_holder() {
    local dev ino id pid
    read -r dev ino < <(stat -L -c '%d %i' "$1" 2>/dev/null) || return 0
    # /proc/locks names a file as major:minor (hex) : inode
    printf -v id '%02x:%02x:%d' $((dev >> 8 & 0xfff)) $((dev & 0xff | dev >> 12 & 0xfff00)) "$ino"
    pid=$(awk -v id="$id" '$2 != "->" && $(NF-2) == id { print $(NF-3); exit }' /proc/locks)
    [ -z "$pid" ] || echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null))"
}

# "FILE held by process PID (NAME)" for the first held lock of apt_locks.
held_apt_lock() {
    local f holder
    for f in "${apt_locks[@]}"; do
        holder=$(lock_holder "$f")
        if [ -n "$holder" ]; then
            echo "$f held by process $holder"
            return
        fi
    done
}

# Waits until none of apt_locks is held, saying so on stderr (apt-get's
# own output may go to /dev/null); fails at second $1 of $SECONDS.
wait_apt_locks() {
    local deadline=$1 held said=""
    while held=$(held_apt_lock) && [ -n "$held" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "install-deps: still $held after $apt_lock_wait s; giving up" \
                 "(APT_LOCK_WAIT=SECONDS waits longer)" >&2
            return 1
        fi
        if [ -z "$said" ]; then
            echo "install-deps: waiting up to $apt_lock_wait s for the package lock:" \
                 "$held (another apt; at boot, unattended upgrades) ..." >&2
            said=1
        fi
        sleep 1
    done
    [ -z "$said" ] || echo "install-deps: the package locks are free; going on" >&2
}

apt_get() {
    local deadline=$((SECONDS + apt_lock_wait)) rc
    while :; do
        wait_apt_locks "$deadline" || return
        # apt's own wait covers dpkg's locks taken again since the check
        rc=0
        $sudo_ apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1)) \
            "$@" || rc=$?
        # failed because another apt came first: wait for it, then again
        [ "$rc" != 0 ] && [ -n "$(held_apt_lock)" ] || return "$rc"
    done
}
