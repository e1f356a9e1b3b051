"""scripts/install-deps.sh and its apt_get (scripts/apt-wait.sh): apt-get
runs only once no other process holds a package lock, and the wait is said
and bounded. The locks here are POSIX locks on files of the test, taken as
apt takes its own; apt-get is a stand-in on PATH that writes down its
arguments."""
import fcntl
import os
import select
import subprocess
import sys
import time

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APT_WAIT = os.path.join(TOP, "scripts", "apt-wait.sh")

# The stand-in apt-get: appends its arguments to $APT_CALLS as one line and
# exits with the first word of $APT_RC (the rest is kept for the next call).
# APT_TAKE, when set, is run in the background first and must print one
# line once it holds a lock (another apt coming first).
FAKE_APT = r"""#!/bin/bash
echo "$*" >> "$APT_CALLS"
rcs=($(cat "$APT_RC" 2>/dev/null)); echo "${rcs[*]:1}" > "$APT_RC"
if [ -n "$APT_TAKE" ]; then
    coproc taker { $APT_TAKE; }
    read -r _ <&"${taker[0]}"
    unset APT_TAKE
fi
exit "${rcs[0]:-0}"
"""

# Holds a POSIX write lock on argv[1] until argv[2] exists.
HOLDER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
"""


class Bash:
    """`apt_get ARGS` in a bash that sourced apt-wait.sh, with apt_locks set
    to the test's lock files and the stand-in apt-get first on PATH."""

    def __init__(self, tmp_path, locks, args, wait=60, rcs="0", take=None):
        bin_ = tmp_path / "bin"
        bin_.mkdir(exist_ok=True)
        (bin_ / "apt-get").write_text(FAKE_APT)
        (bin_ / "apt-get").chmod(0o755)
        self.calls = tmp_path / "calls"
        (tmp_path / "rc").write_text(rcs)
        env = dict(os.environ, PATH="%s:%s" % (bin_, os.environ["PATH"]),
                   APT_CALLS=str(self.calls), APT_RC=str(tmp_path / "rc"),
                   APT_LOCK_WAIT=str(wait))
        if take:
            env["APT_TAKE"] = take
        script = ('sudo_=""; . %s; apt_locks=(%s); apt_get %s'
                  % (APT_WAIT, " ".join(str(l) for l in locks), " ".join(args)))
        self.proc = subprocess.Popen(["bash", "-c", script], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
        self.err = ""

    def read_until(self, text, timeout=60):
        """stderr so far, once it holds `text` (the bash is still running)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stderr.fileno()
        while text not in self.err:
            left = deadline - time.monotonic()
            assert left > 0, "no %r on stderr: %r" % (text, self.err)
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                assert chunk, "bash exited (%s) before %r: %r" % (self.proc.wait(), text, self.err)
                self.err += chunk.decode()
        return self.err

    def finish(self, timeout=60):
        self.err += self.proc.communicate(timeout=timeout)[1].decode()
        return self.proc.returncode

    def apt_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


@pytest.fixture
def lock(tmp_path):
    """A lock file of the test, held by this process until released."""
    path = tmp_path / "lock-frontend"
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    fcntl.lockf(fd, fcntl.LOCK_EX)

    class Held:
        file = path

        @staticmethod
        def release():
            fcntl.lockf(fd, fcntl.LOCK_UN)

    yield Held
    os.close(fd)


def test_a_held_lock_is_waited_for_and_said(tmp_path, lock):
    free = tmp_path / "lists-lock"
    free.write_text("")
    run = Bash(tmp_path, [free, lock.file], ["install", "-y", "pkg"])
    err = run.read_until("waiting up to 60 s")
    assert ("waiting up to 60 s for the package lock: %s held by process %d (%s)"
            % (lock.file, os.getpid(), open("/proc/self/comm").read().strip())) in err
    # apt-get only once the lock is free
    assert run.apt_calls() == []
    lock.release()
    assert run.finish() == 0, run.err
    assert "the package locks are free; going on" in run.err
    [call] = run.apt_calls()
    # apt's own wait for dpkg's locks is passed along, within the same bound
    opt, value, rest = call.split(" ", 2)
    assert opt == "-o" and value.startswith("DPkg::Lock::Timeout=")
    assert 1 <= int(value.split("=")[1]) <= 60
    assert rest == "install -y pkg"


def test_free_locks_run_apt_at_once_and_say_nothing(tmp_path):
    free = tmp_path / "lock"
    free.write_text("")
    missing = tmp_path / "no-such-lock"
    run = Bash(tmp_path, [free, missing], ["update", "-qq"])
    assert run.finish() == 0
    assert run.err == ""
    assert [c.split(" ", 2)[2] for c in run.apt_calls()] == ["update -qq"]


def test_the_wait_is_bounded(tmp_path, lock):
    run = Bash(tmp_path, [lock.file], ["update"], wait=1)
    assert run.finish() != 0
    assert ("install-deps: still %s held by process %d" % (lock.file, os.getpid())) in run.err
    assert "giving up (APT_LOCK_WAIT=SECONDS waits longer)" in run.err
    assert run.apt_calls() == []


@pytest.mark.parametrize("rcs, lost_race, calls, rc", [
    # apt failed for its own reasons, no lock held: its status, no retry
    ("100 0", False, 1, 100),
    # another apt took a lock between the check and apt-get: wait, run again
    ("100 0", True, 2, 0),
])
def test_apt_failing(tmp_path, rcs, lost_race, calls, rc):
    lock_file = tmp_path / "lock"
    lock_file.write_text("")
    release = tmp_path / "release"
    holder = tmp_path / "holder.py"
    holder.write_text(HOLDER)
    take = "%s %s %s %s" % (sys.executable, holder, lock_file, release) if lost_race else None
    run = Bash(tmp_path, [lock_file], ["update"], rcs=rcs, take=take)
    if lost_race:
        run.read_until("waiting up to 60 s for the package lock: %s held by process" % lock_file)
        assert len(run.apt_calls()) == 1
        release.write_text("")
    assert run.finish() == rc, run.err
    assert len(run.apt_calls()) == calls


def test_nothing_missing_calls_no_apt(tmp_path):
    """With every package installed (make deps ran before the tests), the
    install calls no apt, and so waits for no lock either, even one held."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (bin_ / "apt-get").write_text("#!/bin/sh\necho \"$*\" >> %s\nexit 100\n" % (tmp_path / "calls"))
    (bin_ / "apt-get").chmod(0o755)
    if not os.path.exists(os.path.join(TOP, "build", ".apt-updated")):
        pytest.skip("make deps has not run here")
    held = None
    if os.access("/var/lib/dpkg/lock-frontend", os.W_OK):
        held = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR)
        fcntl.lockf(held, fcntl.LOCK_EX)
    try:
        r = subprocess.run([os.path.join(TOP, "scripts", "install-deps.sh")], capture_output=True,
                           text=True, timeout=300,
                           env=dict(os.environ, PATH="%s:%s" % (bin_, os.environ["PATH"])))
    finally:
        if held is not None:
            os.close(held)
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "calls").exists()
    assert "waiting" not in r.stderr
