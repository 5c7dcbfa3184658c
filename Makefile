# Front door of the project: `make run` and `make test` work on a fresh Debian
# machine (as root: missing packages are installed first).

JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/build/run-data
RUN_ARGS ?=

.PHONY: all deps release asan tsan tsan-build run test bench fuzz clean

# The sanitizer trees are built with clang: its libFuzzer lets the test tree
# serve the fuzzers too. The release build stays GCC.
CLANG = CC=clang CXX=clang++

all: release

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# A tree configured by the earlier GCC build cannot switch compilers in place.
asan: deps
	@if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build/asan/CMakeCache.txt; then \
	  echo "asan: build/asan was configured with another compiler; starting it afresh"; rm -rf build/asan; fi
	$(CLANG) cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVANTRO_FUZZ=ON
	cmake --build build/asan -j $(JOBS)

# The concurrency tests (tests/*/test_*Concurrency.cpp) under the thread
# sanitizer: only their program and what it links is built. A race can leave a
# queue corrupt and a reader waiting for ever, so the run has a time limit.
TSAN_SECONDS ?= 600
tsan: tsan-build
	timeout --kill-after=10 $(TSAN_SECONDS) build/tsan/tests/tsan/test_tsan

tsan-build: deps
	$(CLANG) cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan
	cmake --build build/tsan -j $(JOBS) --target test_tsan

# Starts the router with a data folder under the build tree and the console
# on http://127.0.0.1:7070.
run: release
	mkdir -p $(RUN_DATA)
	build/release/daemon/vantro --datadir=$(RUN_DATA) $(RUN_ARGS)

# The tests run in a network namespace with only loopback (where one can be
# made), as a guard behind each test's own options; then the thread-sanitizer
# program and a fuzzing round of FUZZ_BUDGET seconds (default 60) in all.
test:
	@JOBS=$(JOBS) bash scripts/test.sh

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF -DVANTRO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@bash scripts/run-bench.sh build/bench

# Longer fuzzing: FUZZ_SECONDS (default 60) for each program.
fuzz: asan
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/run-fuzz.sh

clean:
	rm -rf build
