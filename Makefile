# The two commands of the README:
#   make run    installs what is missing, builds the program (release) and runs it
#   make test   installs what is missing, builds every test under ASan+UBSan
#               and runs them (the control reader's fuzz driver runs 15 s
#               among them, UPLINK_FUZZ_SECONDS; the hash cache's, the sync
#               packet's and the INI reader's 10 s each), then runs under TSan the
#               tests their component marks TSAN (label "tsan"), then fuzzes
#               the wire reader for 15 s (FUZZ_SECONDS). The TSan and fuzz
#               builds run beside the ASan tests (see `test`). Every run of
#               the tests has a temporary folder of its own and fails when
#               a test leaves anything in it (scripts/with-own-tmpdir.sh).
# Further commands:
#   make cross  the release program for amd64, arm64 and armhf (the ARM ones
#               cross-compiled; installs the cross toolchains first), each in
#               build/dist/<arch>/lumenweft-connector; `make check-cross` then
#               runs each (under qemu-user for ARM) with a 3 GiB media file
#   make test-arm  every test built for arm64 and for armhf and run under
#               qemu-user (installs the cross toolchains first)
#   make test CI_ARMHF=1  (what CI runs) also builds the program for armhf and
#               runs the suites of the components that read files, sizes,
#               times and wire numbers under qemu-arm (ARMHF_CI_SUITES)
#   make fuzz   the long fuzz runs (LONG_FUZZ_SECONDS, 600 s per target), by
#               hand or nightly
#   make bench  the benchmarks in build/bench (release, every service host on
#               loopback), run by hand
#   make test-release  every test in a release build (-O2, as `make run` and the
#               benchmarks build): timing the sanitizers hide shows here. Run it
#               before you push; it is not part of `make test`, which
#               must stay short on a two-core CI machine.
#
# What keeps `make test` short on a two-core CI machine (every figure is CPU
# time of a cold build): each component's sources and tests are compiled as
# unity batches (LW_UNITY_BUILD), the sanitizer builds carry line tables only
# (-g1, compressed, in position-dependent executables), libraries are thin
# archives, executables are linked with mold (or lld), the TSan stage builds
# only the targets that carry the label, and the TSan and fuzz builds run
# beside the ASan tests.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
WERROR ?= ON
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/lumenweft-ccache
# Paths relative to the checkout and no build folder in the hash, so that a
# second clone (a worktree, CI's fresh checkout) reuses what the first compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps run build-release bench test test-asan test-tsan test-fuzz test-release fuzz clean \
	build-asan run-asan build-tsan run-tsan run-fuzz cross check-cross test-arm build-ci-armhf run-ci-armhf

# CI_ARMHF=1 adds the armhf stage to `make test` (see below).
CI_ARMHF ?=
deps:
	@./scripts/install-deps.sh $(if $(CI_ARMHF),--cross armhf)

build-release: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DLW_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target lumenweft-connector

run: build-release
	./build/release/apps/lumenweft-connector/lumenweft-connector $(ARGS)

# Benchmarks (not part of the tests): built in release mode, run by hand.
# The benchmarks, and the program they measure built with every service host
# on loopback (its own folder: build/release keeps the real hosts), so that a
# measurement sends nothing off this machine, not even a name lookup.
BENCH_HOSTS = -DLW_SITE_HOST=127.0.0.1:1 -DLW_EDGE_HOST=127.0.0.1:1 -DLW_LOGS_HOST=127.0.0.1:1 \
	-DLWTIME_SYNC_HOST=127.0.0.1 -DLWTIME_WS_TIME_HOST=127.0.0.2 -DLWTIME_SECOND_SYNC_HOST=127.0.0.3 \
	-DLWTIME_CLIENT_CONFIG_HOST=127.0.0.1:1
bench: deps
	cmake -S . -B build/bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=ON \
	  $(BENCH_HOSTS)
	cmake --build build/bench -j $(JOBS)

# The ASan+UBSan tests leave about two thirds of the CPU idle (they wait on
# sockets, timers and child processes), so the TSan and fuzz builds run beside
# them at the lowest priority, where they take what the tests leave: on two
# cores this takes a sixth off the TSan build's time on the critical path.
# Their output is kept apart and shown once the tests are done; a failed
# test's end is shown again after it, so that the log's tail says what failed.
SIDE_BUILD_LOG = build/tsan-and-fuzz-build.log

test: deps build-asan
	@mkdir -p build; \
	nice -n 19 $(MAKE) --no-print-directory build-tsan build-fuzz $(if $(CI_ARMHF),build-ci-armhf) \
	  > $(SIDE_BUILD_LOG) 2>&1 & side=$$!; \
	$(MAKE) --no-print-directory run-asan; asan=$$?; \
	wait $$side; side=$$?; \
	echo "--- TSan and fuzz builds, run beside the tests ($(SIDE_BUILD_LOG)):"; cat $(SIDE_BUILD_LOG); \
	if [ $$asan -ne 0 ]; then python3 scripts/failed-test-tails.py build/asan; fi; \
	test $$asan -eq 0 && test $$side -eq 0
	$(MAKE) --no-print-directory run-tsan run-fuzz $(if $(CI_ARMHF),run-ci-armhf)

# Warnings are not errors here: GCC 12 at -O2 reports false -Wrestrict in
# libstdc++'s own headers; the sanitizer builds keep -Werror. The benchmarks
# are built too (not run), so that a change of interface cannot leave them
# broken until someone next measures.
test-release: deps
	cmake -S . -B build/release-tests $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DLW_WERROR=OFF -DLW_BUILD_TESTS=ON \
	  -DLW_BUILD_BENCH=ON
	cmake --build build/release-tests -j $(JOBS)
	scripts/with-own-tmpdir.sh ctest --test-dir build/release-tests -j $(JOBS) --output-on-failure --no-tests=error

# Seconds the short fuzz runs of `make test` take; `make fuzz` runs long.
FUZZ_SECONDS ?= 15
UPLINK_FUZZ_SECONDS ?= 15
LONG_FUZZ_SECONDS ?= 600

ASAN_CONFIGURE = cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=address,undefined

test-asan: build-asan
	$(MAKE) --no-print-directory run-asan

build-asan:
	$(ASAN_CONFIGURE) -DLW_UPLINK_FUZZ_SECONDS=$(UPLINK_FUZZ_SECONDS)
	cmake --build build/asan -j $(JOBS)

run-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_sigill=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/with-own-tmpdir.sh ctest --test-dir build/asan -j $(JOBS) --output-on-failure --no-tests=error

# A component opts in with lw_tests(<target> TSAN ...); the target
# lw_tsan_tests builds those test executables and what they link, nothing else.
test-tsan: build-tsan
	$(MAKE) --no-print-directory run-tsan

build-tsan:
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DLW_WERROR=$(WERROR) \
	  -DLW_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target lw_tsan_tests

run-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  scripts/with-own-tmpdir.sh ctest --test-dir build/tsan -j $(JOBS) -L '^tsan$$' --output-on-failure --no-tests=error

# The wire reader's fuzz target (clang + libFuzzer), run for a bounded time,
# seeded besides the committed seeds with documents of up to 16 MiB written at
# build time (hence -max_len, and a time-out that a 16 MiB seed under the
# sanitizers on a slow machine stays inside).
test-fuzz: build-fuzz
	$(MAKE) --no-print-directory run-fuzz

run-fuzz:
	$(call run-wire-fuzz,$(FUZZ_SECONDS))

fuzz: deps build-fuzz
	$(call run-wire-fuzz,$(LONG_FUZZ_SECONDS))
	$(ASAN_CONFIGURE)
	cmake --build build/asan -j $(JOBS) --target lw_uplink_fuzz lw_media_hash_cache_fuzz lw_multisync_packet_fuzz \
	  lw_config_ini_fuzz
	build/asan/libs/lw-uplink/fuzz/lw_uplink_fuzz -max_total_time=$(LONG_FUZZ_SECONDS) \
	  -dict=libs/lw-uplink/fuzz/control.dict libs/lw-uplink/fuzz/seeds build/asan/libs/lw-uplink/fuzz/large-seeds
	build/asan/libs/lw-media/lw_media_hash_cache_fuzz -max_total_time=$(LONG_FUZZ_SECONDS) libs/lw-media/fuzz/seeds
	build/asan/libs/lw-adapter-multisync/lw_multisync_packet_fuzz -max_total_time=$(LONG_FUZZ_SECONDS) \
	  libs/lw-adapter-multisync/fuzz/seeds
	build/asan/libs/lw-config/lw_config_ini_fuzz -max_total_time=$(LONG_FUZZ_SECONDS) libs/lw-config/fuzz/seeds

define run-wire-fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/libs/lw-wire/fuzz/lw_wire_fuzz -max_total_time=$(1) -timeout=30 -rss_limit_mb=2048 -max_len=16777216 \
	  -dict=libs/lw-wire/fuzz/json.dict build/fuzz/corpus libs/lw-wire/fuzz/seeds build/fuzz/libs/lw-wire/fuzz/large-seeds
endef

.PHONY: build-fuzz
build-fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLW_COMPONENTS=lw-wire -DLW_FUZZ=ON -DLW_BUILD_TESTS=OFF -DLW_USE_PCH=OFF -DLW_WERROR=$(WERROR)
	cmake --build build/fuzz -j $(JOBS) --target lw_wire_fuzz

# --- ARM: cross-compiled with Debian's multiarch toolchains
# (cmake/toolchains/<arch>.cmake), tests run under qemu-user ----------------
CROSS_ARCHS := arm64 armhf
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)

# The release program for this machine and each ARM target, copied to
# build/dist/<arch>/lumenweft-connector.
cross: build-release
	./scripts/install-deps.sh --cross $(CROSS_ARCHS)
	mkdir -p build/dist/$(NATIVE_ARCH)
	cp build/release/apps/lumenweft-connector/lumenweft-connector build/dist/$(NATIVE_ARCH)/
	set -e; for arch in $(CROSS_ARCHS); do \
	  cmake -S . -B build/release-$$arch $(GENERATOR) --toolchain cmake/toolchains/$$arch.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DLW_BUILD_TESTS=OFF; \
	  cmake --build build/release-$$arch -j $(JOBS) --target lumenweft-connector; \
	  mkdir -p build/dist/$$arch; \
	  cp build/release-$$arch/apps/lumenweft-connector/lumenweft-connector build/dist/$$arch/; \
	done
	@for arch in $(NATIVE_ARCH) $(CROSS_ARCHS); do echo "build/dist/$$arch/lumenweft-connector"; done

# Each program `make cross` left, run as a show computer meets it (under
# qemu-user for ARM): --version, a 3 GiB media file catalogued beside small
# ones, SIGTERM ending it with status 0 (scripts/check-program.sh).
check-cross:
	set -e; for arch in $(NATIVE_ARCH) $(CROSS_ARCHS); do scripts/check-program.sh build/dist/$$arch/lumenweft-connector; done

# The ARM test builds: no sanitizer (qemu-user runs none of them), -O1 without
# debug information: about as cheap to compile as -O0, and several times
# quicker under the emulator. Warnings are not errors: GCC 12 reports false
# -Wmismatched-new-delete on coroutine frames once it optimises.
ARM_TEST_CONFIGURE = $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 \
	  -DLW_WERROR=OFF

test-arm:
	./scripts/install-deps.sh --cross $(CROSS_ARCHS)
	set -e; for arch in $(CROSS_ARCHS); do \
	  cmake -S . -B build/test-$$arch --toolchain cmake/toolchains/$$arch.cmake $(ARM_TEST_CONFIGURE); \
	  cmake --build build/test-$$arch -j $(JOBS); \
	done
	status=0; for arch in $(CROSS_ARCHS); do \
	  echo "--- $$arch tests under qemu-user"; \
	  scripts/with-own-tmpdir.sh ctest --test-dir build/test-$$arch -j $(JOBS) --output-on-failure --no-tests=error || status=1; \
	done; exit $$status

# CI's armhf stage: the program and the suites of the components that read
# files, sizes, times and numbers from the wire, on the target where long,
# size_t, off_t and time_t have 32 bits. Only what those need is built. Cold
# (CCACHE_DISABLE=1) the build took 950 CPU seconds (426 s at -j3, 551 s at
# -j2, on a shared loaded machine) and the suites 30 under qemu-arm: `make
# test` builds it beside the ASan tests under nice -n 19 and runs the suites
# after the TSan stage.
ARMHF_CI_SUITES := lw_core lw_wire lw_config lw_media lw_fpp_control lw_adapter_multisync lwtime_sync
empty :=
space := $(empty) $(empty)

build-ci-armhf:
	cmake -S . -B build/test-armhf --toolchain cmake/toolchains/armhf.cmake $(ARM_TEST_CONFIGURE)
	cmake --build build/test-armhf -j $(JOBS) --target lumenweft-connector $(addsuffix _tests,$(ARMHF_CI_SUITES))

run-ci-armhf:
	scripts/with-own-tmpdir.sh ctest --test-dir build/test-armhf -j $(JOBS) --output-on-failure --no-tests=error \
	  -R '^($(subst $(space),|,$(ARMHF_CI_SUITES)))$$'

clean:
	rm -rf build
