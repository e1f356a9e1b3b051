"""The four service modules are compiled extensions from build/py."""
import importlib
import importlib.machinery
import os

import sys

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# zeq imports the platform's `mgmt` module: its stand-in lives apart
_MGMT = os.path.join(TOP, "services", "mgmt")
if _MGMT not in sys.path:
    sys.path.append(_MGMT)


@pytest.mark.parametrize("name", ["zeq", "infer", "botgate", "kaf"])
def test_module_is_the_built_extension(name):
    mod = importlib.import_module(name)
    path = os.path.realpath(mod.__file__)
    assert path.startswith(os.path.join(TOP, "build", "py") + os.sep), path
    assert any(path.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES), path
    # compiled by Cython, not a Python source that happens to be on the path
    assert isinstance(mod.__loader__, importlib.machinery.ExtensionFileLoader)
