PYTHON ?= python3
export PYTHON

.PHONY: setup build run test bench

setup:
	bash scripts/setup

# Rebuild the package in place after a change to proto/ or src/native/.
build:
	flock /tmp/kolvek-build.lock $(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation -e .[test]

run: setup
	$(PYTHON) examples/main_job.py

test: setup
	$(PYTHON) -m pytest -q tests

bench: setup
	for b in benchmarks/*.py; do $(PYTHON) $$b || exit 1; done
