# Two commands matter: `make demo` and `make test` (see README.md).
TOP    := $(CURDIR)
VENV   := $(TOP)/.venv
PY     := $(VENV)/bin/python
CMAKE_DIR := build/cmake
SAN_DIR   := build/cmake-san
# seconds each fuzzer runs under `make test`
FUZZ_SECONDS ?= 10

.PHONY: deps build nginx modules san py test test-unit test-san test-py test-e2e test-e2e-san demo clean

deps:
	scripts/install-deps.sh

nginx: deps
	scripts/build-nginx.sh

# gcc tree: the three modules and the plain unit tests
modules: nginx
	@[ -f $(CMAKE_DIR)/build.ninja ] || cmake -S . -B $(CMAKE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(CMAKE_DIR)

# clang tree: unit tests under ASan+UBSan, and the libFuzzer targets
san: nginx
	@[ -f $(SAN_DIR)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(SAN_DIR) -G Ninja \
	    -DCMAKE_BUILD_TYPE=Debug -DKWAF_SANITIZE=ON >/dev/null
	cmake -S . -B $(SAN_DIR) -DKWAF_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build $(SAN_DIR)

py: deps
	$(PY) services/build.py

build: modules py

test-unit: modules
	ctest --test-dir $(CMAKE_DIR) --output-on-failure -j4

# leak checking on: each unit test runs alone, so a leak names its test
test-san: san
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(SAN_DIR) --output-on-failure -j4

test-py: py
	$(PY) -m pytest -q services

test-e2e: build
	$(PY) -m pytest -q tests

# the end-to-end tests against the modules built under ASan+UBSan: a
# sanitizer report from nginx fails the test that caused it
test-e2e-san: build san
	KWAF_E2E_SAN=1 $(PY) -m pytest -q tests/e2e

# Everything. Every stage runs even when an earlier one failed (so one run
# shows all failures); the plain pytest run comes last so its summary is the
# closing line, and the exit status is non-zero when any stage failed.
test: build san
	@rc=0; \
	$(MAKE) --no-print-directory test-unit || rc=1; \
	$(MAKE) --no-print-directory test-san || rc=1; \
	$(MAKE) --no-print-directory test-e2e-san || rc=1; \
	$(PY) -m pytest -q || rc=1; \
	exit $$rc

demo: build
	$(PY) scripts/demo.py

clean:
	rm -rf build/py build/py-tmp $(CMAKE_DIR) $(SAN_DIR) build/modules
