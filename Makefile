PYTHON ?= python3
export PYTHON

.PHONY: setup build run test bench wheel check-ranges

setup:
	bash scripts/setup

# Rebuild the package in place after a change to proto/ or src/native/.
build:
	flock /tmp/kolvek-build.lock $(PYTHON) -m pip install -q --disable-pip-version-check -c constraints.txt --no-build-isolation -e .[test]

run: setup
	$(PYTHON) examples/main_job.py

test: setup
	$(PYTHON) -m pytest -q tests

bench: setup
	for b in benchmarks/*.py; do $(PYTHON) $$b || exit 1; done

# The wheel for installing kolvek elsewhere: dist/kolvek-*.whl, carrying
# the libraries it links.
wheel:
	bash scripts/wheel

# Both ends of the core dependency ranges, each in a fresh environment
# from the wheel.
check-ranges: wheel
	bash scripts/check-ranges
