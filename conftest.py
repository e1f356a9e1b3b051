"""Puts the built extension modules and the core stand-in on sys.path."""
import os
import sys

TOP = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(TOP, "build", "py"), os.path.join(TOP, "services", "core")):
    if p not in sys.path:
        sys.path.insert(0, p)
