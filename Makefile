# vexmor: every command the README gives. `make demo` and `make test` do all
# set-up themselves on a fresh machine: the missing Debian packages, then a
# project virtual environment $(VENV) made from $(PYTHON), which every command
# below builds and runs with (its bin/ comes first on PATH: CMake, Ninja, pytest).
PYTHON ?= python3
VENV ?= .venv
JOBS ?= 2
BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_PKG := $(ASAN_BUILD)/pkg
FUZZ_BUILD := build/fuzz
DIST := build/dist
PY := $(abspath $(VENV))/bin/python
export PATH := $(abspath $(VENV))/bin:$(PATH)
ASAN_RT = $(shell $(CXX) -print-file-name=libasan.so)
# Preloaded with the sanitizer runtime so its __cxa_throw interceptor finds the
# real one: C++ exceptions thrown inside third-party extensions (matplotlib's
# font module) otherwise abort the interpreter.
STDCXX_RT = $(shell $(CXX) -print-file-name=libstdc++.so)
CXX ?= g++
# Wheels are built for the x86-64 baseline; the hot loops carry AVX2 clones
# that are picked at run time.
WHEEL_CXXFLAGS ?= $(if $(filter x86_64,$(shell uname -m)),-march=x86-64 -mtune=generic)

# The groups (pyproject extras, and tools/debian-packages) each command needs;
# the `build` group comes with every one.
NEEDS_setup := cli test bench survey
NEEDS_demo := cli
NEEDS_test := test survey
NEEDS_cpp-test := test
NEEDS_py-test := test survey
NEEDS_sanitize := test survey
NEEDS_bench := bench
NEEDS_fuzz := cli fuzz
NEEDS_fuzz-python := fuzz
NEEDS_wheel := wheel
NEEDS_wheel-test := wheel test
DEPS := $(sort $(foreach goal,$(or $(MAKECMDGOALS),setup),$(NEEDS_$(goal))))

.PHONY: setup deps build build-tests demo test cpp-test py-test bench sanitize fuzz fuzz-python install \
        wheel wheel-test stubs clean

setup: deps

deps:
	@PYTHON="$(PYTHON)" VENV="$(VENV)" ./tools/install-deps.sh $(DEPS)

# $(call cmake_build,DIR,WHAT,OPTIONS[,TARGET]): configure DIR with OPTIONS, then
# build it (or only TARGET).
define cmake_build
	@echo "==> building $(2) in $(1)"
	@cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$(PY) $(3) >/dev/null
	@cmake --build $(1) -j $(JOBS) $(if $(4),--target $(4)) -- --quiet
endef

# $(call fuzz_run,NAME,COMMAND): runs COMMAND (a fuzz target given its corpus
# fuzz/corpus/NAME) for FUZZ_SECONDS; prints the closing line of a clean run, or
# the end of the log (the finding) and fails. The log stays in $(FUZZ_BUILD)/logs.
define fuzz_run
mkdir -p fuzz/corpus/$(1) $(FUZZ_BUILD)/logs; \
echo "==> fuzzing $(1) for $(FUZZ_SECONDS)s"; \
$(2) -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 fuzz/corpus/$(1) \
  >$(FUZZ_BUILD)/logs/$(1).log 2>&1 \
  && grep '^Done' $(FUZZ_BUILD)/logs/$(1).log \
  || { tail -n 40 $(FUZZ_BUILD)/logs/$(1).log; exit 1; }
endef

build: deps
	$(call cmake_build,$(BUILD),the extension modules,-DCMAKE_BUILD_TYPE=Release \
	  -DVEXMOR_TESTS=OFF -DVEXMOR_BENCH=OFF -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/python)

build-tests: deps
	$(call cmake_build,$(BUILD),the extension modules and the C++ tests,-DCMAKE_BUILD_TYPE=Release \
	  -DVEXMOR_TESTS=ON -DVEXMOR_BENCH=OFF -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/python)

demo: build
	@echo "==> running the demo (writes build/demo)"
	@PYTHONPATH=$(CURDIR)/python $(PY) -m vexmor demo --out build/demo

cpp-test: build-tests
	@echo "==> running the C++ tests"
	@$(BUILD)/vexmor_cpp_tests --gtest_brief=1

py-test: build-tests
	@echo "==> running the Python tests"
	@PYTHONPATH=$(CURDIR)/python VEXMOR_EXPECT_PATH=$(CURDIR)/python $(PY) -m pytest -q tests/python

test: cpp-test py-test

bench: deps
	$(call cmake_build,$(BUILD),the extension modules and the FFT benchmark,-DCMAKE_BUILD_TYPE=Release \
	  -DVEXMOR_TESTS=OFF -DVEXMOR_BENCH=ON -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/python)
	@PYTHONPATH=$(CURDIR)/python $(PY) bench/run.py

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	$(call cmake_build,$(ASAN_BUILD),the suite with ASan and UBSan,-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEXMOR_TESTS=ON -DVEXMOR_SANITIZE=ON -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/$(ASAN_PKG))
	@mkdir -p $(ASAN_PKG)
	@tar -C python -cf - --exclude='*.so' --exclude=__pycache__ vexmor | tar -C $(ASAN_PKG) -xf -
	@echo "==> running the C++ tests under ASan and UBSan"
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(ASAN_BUILD)/vexmor_cpp_tests --gtest_brief=1
	@echo "==> running the Python tests under ASan and UBSan"
	@ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 LD_PRELOAD="$(ASAN_RT) $(STDCXX_RT)" \
	  PYTHONPATH=$(CURDIR)/$(ASAN_PKG) VEXMOR_EXPECT_PATH=$(CURDIR)/$(ASAN_PKG) \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# The libFuzzer targets (fuzz/fuzz_*.cpp, built by clang with ASan and UBSan
# over the same core families), then the Python-surface target (atheris) over
# the built package; FUZZ_SECONDS each.
fuzz: FUZZ_SECONDS ?= 30
fuzz: build
	$(call cmake_build,$(FUZZ_BUILD),the libFuzzer targets,-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEXMOR_FUZZ=ON,vexmor_fuzz)
	@for t in $(FUZZ_BUILD)/fuzz/fuzz_*; do \
	  name=$$(basename $$t); $(call fuzz_run,$$name,$$t); \
	done
	@$(python_fuzz)

# The Python-surface target alone, for a short bounded run (CI).
fuzz-python: FUZZ_SECONDS ?= 60
fuzz-python: build
	@$(python_fuzz)

python_fuzz = rm -rf $(FUZZ_BUILD)/pytmp; mkdir -p $(FUZZ_BUILD)/pytmp; \
  export VEXMOR_FUZZ_TMP=$(CURDIR)/$(FUZZ_BUILD)/pytmp; \
  $(call fuzz_run,python_surface,$(PY) fuzz/fuzz_python_surface.py); rm -rf $(FUZZ_BUILD)/pytmp

# Regenerate the type stubs after changing a module's surface.
stubs: build
	@PYTHONPATH=$(CURDIR)/python $(PY) tools/gen_stubs.py

# Into the project venv; elsewhere, `pip install .` does the same.
install: deps
	@echo "==> installing vexmor into $(VENV)"
	@$(PY) -m pip install -q --disable-pip-version-check .

# The sdist, then from it a binary wheel for $(PYTHON), repaired by auditwheel
# so that the libraries it links (cJSON) travel inside it; both in $(DIST).
wheel: deps
	@echo "==> building the sdist, then from it the wheel for Python $$($(PY) -c 'import platform; print(platform.python_version())')"
	@rm -rf build/dist-raw
	@CXXFLAGS="$(WHEEL_CXXFLAGS)" $(PY) -m build --outdir build/dist-raw . >build/logs/build.log 2>&1 \
	  || { tail -n 40 build/logs/build.log; exit 1; }
	@echo "==> repairing the wheel with auditwheel into $(DIST)"
	@$(PY) -m auditwheel repair -w $(DIST) build/dist-raw/vexmor-*.whl >build/logs/auditwheel.log 2>&1 \
	  || { cat build/logs/auditwheel.log; exit 1; }
	@cp build/dist-raw/vexmor-*.tar.gz $(DIST)/
	@ls -l $(DIST)

# That wheel, installed into a fresh venv with no compiler on PATH and the
# system's cJSON hidden, runs the demo.
wheel-test: wheel
	@echo "==> testing the wheel in a fresh virtual environment"
	@$(PY) -m pytest -q -p no:cacheprovider tests/wheel

clean:
	rm -rf build python/vexmor/*/*.so
