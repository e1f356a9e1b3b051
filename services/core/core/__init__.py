"""Stand-in for the product module `core` (see README.md)."""
import importlib
import pkgutil

# Each submodule defines __all__; everything listed there is a name of core.
for _m in pkgutil.iter_modules(__path__):
    _mod = importlib.import_module("." + _m.name, __name__)
    for _n in getattr(_mod, "__all__", ()):
        globals()[_n] = getattr(_mod, _n)
del _m, _mod, _n
