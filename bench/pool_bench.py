#!/usr/bin/env python3
"""Runs the tracked-pool lookup benchmark (bench/pool_bench.cpp, built by
`make modules` as build/cmake/kwaf_pool_bench) and prints its ratio: time per
release/copy in a pool of many blocks over the time in a pool of few.

    .venv/bin/python bench/pool_bench.py [SMALL] [LARGE]
"""
import os
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(TOP, "build", "cmake", "kwaf_pool_bench")

if __name__ == "__main__":
    if not os.path.exists(BIN):
        sys.exit("not built: run `make modules` first")
    sys.exit(subprocess.call([BIN] + sys.argv[1:]))
