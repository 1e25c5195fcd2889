# Every target runs inside the development root (tools/devroot) unless this
# host has Python 3.14 of its own.
JOBS ?= $(shell nproc)
VENV ?= build/venv
PYTHON ?= python3
# The debug interpreter that runs the Python tests a second time, counting
# references; empty skips that run.
PYTHON_DEBUG ?= python3.14-dbg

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

# Release headers leave a module's own reference counting out of the debug
# interpreter's total (their inline increments skip it), which would hide a
# leak; so the debug run imports a copy built against the debug headers.
define debug_python_tests
	@command -v $(PYTHON_DEBUG) >/dev/null || { echo "$(PYTHON_DEBUG) is missing (PYTHON_DEBUG= skips the debug run)" >&2; exit 1; }
	cmake -S . -B build/pydebug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALINTH_BUILD_TESTS=OFF \
	  -DCORVALINTH_WARNINGS_AS_ERRORS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON_DEBUG))
	cmake --build build/pydebug -j $(JOBS) --target corvalinth
	PYTHONPATH=build/pydebug $(PYTHON_DEBUG) -m pytest tests/python $(DEBUG_DESELECT)
endef

# The debug interpreter asserts when a list display cannot grow under
# _testcapi.set_nomemory (its own fault, not the module's), which this test's
# sources meet; it still runs under the normal interpreter.
DEBUG_DESELECT = --deselect tests/python/test_containers.py::test_a_map_update_out_of_memory_changes_nothing

test:
	$(call cxx_tests,dev)
	$(install_module)
	$(VENV)/bin/python -m pytest tests/python
ifneq ($(PYTHON_DEBUG),)
	$(debug_python_tests)
endif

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
	$(install_module)
	for bench in benchmarks/python/*_bench.py; do $(VENV)/bin/python $$bench || exit 1; done

shell:
	$(SHELL) -l

endif

clean:
	rm -rf build .pytest_cache .hypothesis
