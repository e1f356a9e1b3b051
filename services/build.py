"""Compiles the four service modules with Cython into build/py.

Each module is one extension built from services/<name>/<name>.pyx; a module
may split its source over .pxi files that the .pyx includes.
"""
import os
import sys

from Cython.Build import cythonize
from setuptools import Extension
from setuptools.dist import Distribution

MODULES = ("infer", "botgate", "kaf", "zeq")

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(here)
out = os.path.join(top, "build", "py")
tmp = os.path.join(top, "build", "py-tmp")


def main(names):
    exts = [Extension(n, [os.path.join(here, n, n + ".pyx")]) for n in names]
    exts = cythonize(exts, build_dir=tmp, quiet=True,
                     compiler_directives={"language_level": 3, "binding": True,
                                          "embedsignature": True})
    dist = Distribution({"ext_modules": exts})
    cmd = dist.get_command_obj("build_ext")
    cmd.build_lib = out
    cmd.build_temp = tmp
    cmd.parallel = os.cpu_count()
    dist.run_command("build_ext")


if __name__ == "__main__":
    main(sys.argv[1:] or MODULES)
