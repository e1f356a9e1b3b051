# Two commands matter: `make demo` and `make test` (see README.md).
TOP   := $(CURDIR)
VENV  := $(TOP)/.venv
PY    := $(VENV)/bin/python

.PHONY: deps build nginx py test test-py demo clean

deps:
	scripts/install-deps.sh

nginx: deps
	scripts/build-nginx.sh

py: deps
	$(PY) services/build.py

build: nginx py

test-py: py
	$(PY) -m pytest -q services

test: build
	$(PY) -m pytest -q

clean:
	rm -rf build/py build/py-tmp
