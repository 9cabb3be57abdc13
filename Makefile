# The two commands of the README:
#   make run    installs what is missing, builds the program (release) and runs it
#   make test   installs what is missing, builds every test under ASan+UBSan,
#               runs them, then runs the runtime kit's tests under TSan
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
WERROR ?= ON
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/lumenweft-ccache

.PHONY: deps run build-release bench test test-asan test-tsan clean

deps:
	@./scripts/install-deps.sh

build-release: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DLW_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target lumenweft-connector

run: build-release
	./build/release/apps/lumenweft-connector/lumenweft-connector $(ARGS)

# Benchmarks (not part of the tests): built in release mode, run by hand.
bench: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=ON
	cmake --build build/release -j $(JOBS)

test: deps test-asan test-tsan

test-asan:
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure --no-tests=error

test-tsan:
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=thread -DLW_COMPONENTS=lw-core
	cmake --build build/tsan -j $(JOBS) --target lw_core_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan -j $(JOBS) -R '^lw_core\.' --output-on-failure --no-tests=error

clean:
	rm -rf build
