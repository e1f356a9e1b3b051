"""Runs one start-up of zeq.main (stopped before the first loop pass) and
prints what it did as JSON. Started by test_zeq_identity.py inside a
private mount namespace in which /etc/machine-id is a file of the test."""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(os.path.dirname(here)))
for p in (here, os.path.join(top, "services", "mgmt"), os.path.join(top, "services", "core"),
          os.path.join(top, "build", "py")):
    sys.path.insert(0, p)

from _pytest.monkeypatch import MonkeyPatch  # noqa: E402

from zeq_fake_api import FakeApi  # noqa: E402
from zeq_harness import STOPPED, Daemon  # noqa: E402

mp = MonkeyPatch()
api = FakeApi()
d = Daemon(sys.argv[1], mp, api)
d.configure()
r = d.run(passes=0)
out = {"result": "STOPPED" if r is STOPPED else r, "logs": d.logs(),
       "procs": [n for n, _ in d.procs],
       "infer_dir": os.path.isdir(d.path("infer")),
       "ua": [x[4].get("User-Agent") for x in api.state.requests]}
api.close()
mp.undo()
print(json.dumps(out))
