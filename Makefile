# vexmor: every command the README gives. `make demo` and `make test` do all
# set-up themselves on a fresh machine.
PYTHON ?= python3
JOBS ?= 2
BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_PKG := $(ASAN_BUILD)/pkg
ASAN_RT = $(shell $(CXX) -print-file-name=libasan.so)
# Preloaded with the sanitizer runtime so its __cxa_throw interceptor finds the
# real one: C++ exceptions thrown inside third-party extensions (matplotlib's
# font module) otherwise abort the interpreter.
STDCXX_RT = $(shell $(CXX) -print-file-name=libstdc++.so)
CXX ?= g++

.PHONY: setup build demo test cpp-test py-test bench sanitize fuzz install stubs clean

setup:
	./tools/install-deps.sh test bench cli

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMOR_TESTS=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/python >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) -m vexmor demo --out build/demo

cpp-test: build
	$(BUILD)/vexmor_cpp_tests --gtest_brief=1

py-test: build
	PYTHONPATH=$(CURDIR)/python VEXMOR_EXPECT_PATH=$(CURDIR)/python $(PYTHON) -m pytest -q tests/python

test: cpp-test py-test

bench: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/run.py

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMOR_TESTS=ON \
	  -DVEXMOR_SANITIZE=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -DVEXMOR_OUTPUT_ROOT=$(CURDIR)/$(ASAN_PKG) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	mkdir -p $(ASAN_PKG)
	tar -C python -cf - --exclude='*.so' --exclude=__pycache__ vexmor | tar -C $(ASAN_PKG) -xf -
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(ASAN_BUILD)/vexmor_cpp_tests --gtest_brief=1
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 LD_PRELOAD="$(ASAN_RT) $(STDCXX_RT)" \
	  PYTHONPATH=$(CURDIR)/$(ASAN_PKG) VEXMOR_EXPECT_PATH=$(CURDIR)/$(ASAN_PKG) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

fuzz: build
	./tools/install-deps.sh fuzz
	$(MAKE) -C fuzz run PYTHON=$(PYTHON)

# Regenerate the type stubs after changing a module's surface.
stubs: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) tools/gen_stubs.py

install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf build python/vexmor/*/*.so
