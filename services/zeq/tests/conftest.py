import os
import sys

import pytest

_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
_mgmt = os.path.join(_top, "services", "mgmt")
if _mgmt not in sys.path:
    sys.path.insert(0, _mgmt)

from zeq_fake_api import FakeApi  # noqa: E402


@pytest.fixture
def api():
    a = FakeApi()
    yield a
    a.close()


@pytest.fixture
def daemon(tmp_path, monkeypatch, api):
    from zeq_harness import Daemon
    return Daemon(tmp_path, monkeypatch, api)
