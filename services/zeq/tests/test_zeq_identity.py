"""Instance identity from /etc/machine-id, run in a private mount namespace
so the test's own file stands at that path."""
import hashlib
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def _can_unshare():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not _can_unshare(), reason="needs mount namespaces (root)")


def run_with_machine_id(tmp_path, content):
    mid = tmp_path / "machine-id"
    mid.write_bytes(content)
    root = tmp_path / "root"
    root.mkdir()
    p = subprocess.run(
        ["unshare", "-m", "sh", "-c",
         'mount --make-rprivate / && mount --bind "$1" /etc/machine-id && exec "$2" "$3" "$4"',
         "sh", str(mid), sys.executable, os.path.join(HERE, "zeq_ns_child.py"), str(root)],
        capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout.decode().strip().splitlines()[-1])


@pytest.mark.parametrize("content", [b"3d1219c7c4c5404aaa1f6d2a48adfda4\n", b"abc", b""])
def test_identity_is_md5_of_the_whole_text(tmp_path, content):
    out = run_with_machine_id(tmp_path, content)
    assert out["result"] == "STOPPED"
    uuid = hashlib.md5(content).hexdigest()
    assert out["ua"] and set(out["ua"]) == {"Kestrova AI ZEQ Service ({})".format(uuid)}


def test_unreadable_machine_id_returns_uuid_error(tmp_path):
    out = run_with_machine_id(tmp_path, b"\xff\xfe\xfa")
    assert out["result"] == "UUID-ERROR"
    assert len(out["logs"]) == 2
    assert out["logs"][0] == ["info", "os", "START"]
    level, cat, msg = out["logs"][1]
    assert (level, cat) == ("error", "os")
    assert msg.startswith("An error occurred while processing UUID: 'utf-8' codec can't decode")
    assert out["procs"] == ["q_log_processing"]
    assert out["infer_dir"] is False
    assert out["ua"] == []
