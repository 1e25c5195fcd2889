# Every target runs inside the development root (tools/devroot) unless this
# host has Python 3.14 of its own.
JOBS ?= $(shell nproc)
VENV ?= build/venv
PYTHON ?= python3

ifeq ($(CORVALINTH_IN_DEVROOT),)
ifeq ($(shell command -v python3.14 2>/dev/null),)
USE_DEVROOT := yes
endif
endif

.PHONY: demo test test-asan test-tsan bench shell clean

ifdef USE_DEVROOT

demo test test-asan test-tsan bench:
	tools/devroot ensure
	tools/devroot run make $@ JOBS=$(JOBS)

shell:
	tools/devroot ensure
	tools/devroot shell

else

define cxx_tests
	cmake --preset $(1)
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(JOBS)
endef

# The module, built as a wheel would be, in a venv that sees the system's packages.
define install_module
	test -x $(VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(VENV)
	$(VENV)/bin/python -m pip install --quiet --no-index --no-deps --no-build-isolation .
endef

test:
	$(call cxx_tests,dev)
	$(install_module)
	$(VENV)/bin/python -m pytest tests/python

test-asan:
	$(call cxx_tests,asan)

test-tsan:
	$(call cxx_tests,tsan)

demo:
	$(install_module)
	$(VENV)/bin/python examples/bank_transfers.py

bench:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target corvalinth_benches
	for bench in build/release/benchmarks/*_bench; do $$bench || exit 1; done

shell:
	$(SHELL) -l

endif

clean:
	rm -rf build .pytest_cache .hypothesis
