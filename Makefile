# The two commands of the README:
#   make run    installs what is missing, builds the program (release) and runs it
#   make test   installs what is missing, builds every test under ASan+UBSan,
#               runs them, then the runtime kit's, the clock's and the clock
#               sync's tests under TSan, then the wire reader's fuzz target
#               for a bounded time
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
WERROR ?= ON
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/lumenweft-ccache

.PHONY: deps run build-release bench test test-asan test-tsan test-fuzz clean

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

test: deps test-asan test-tsan test-fuzz

test-asan:
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure --no-tests=error

test-tsan:
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=thread -DLW_COMPONENTS="lw-core;lw-log;lw-wire;lw-net;lw-clock;lwtime-sync"
	cmake --build build/tsan -j $(JOBS) --target lw_core_tests lw_clock_tests lwtime_sync_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir build/tsan -j $(JOBS) -R '^(lw_core|lw_clock|lwtime_sync)$$' --output-on-failure --no-tests=error

# The wire reader's fuzz target (clang + libFuzzer), run for a bounded time.
FUZZ_SECONDS ?= 60
test-fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLW_COMPONENTS=lw-wire -DLW_FUZZ=ON -DLW_BUILD_TESTS=OFF -DLW_USE_PCH=OFF -DLW_WERROR=$(WERROR)
	cmake --build build/fuzz -j $(JOBS) --target lw_wire_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/libs/lw-wire/fuzz/lw_wire_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -dict=libs/lw-wire/fuzz/json.dict build/fuzz/corpus libs/lw-wire/fuzz/seeds

clean:
	rm -rf build
