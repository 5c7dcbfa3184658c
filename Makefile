# Front door of the project: `make run` and `make test` work on a fresh Debian
# machine (as root: missing packages are installed first).

JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/build/run-data
RUN_ARGS ?=

.PHONY: all deps release asan run test bench fuzz clean

all: release

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF
	cmake --build build/release -j $(JOBS)

asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan
	cmake --build build/asan -j $(JOBS)

# Starts the router with a data folder under the build tree and the console
# on http://127.0.0.1:7070.
run: release
	mkdir -p $(RUN_DATA)
	build/release/daemon/vantro --datadir=$(RUN_DATA) $(RUN_ARGS)

# The tests run in a network namespace with only loopback (where one can be
# made), as a guard behind each test's own options.
test: asan
	cd build/asan && bash ../../scripts/offline.sh ctest --output-on-failure -j $(JOBS) --timeout 900
	@bash scripts/run-fuzz.sh

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_TESTS=OFF -DVANTRO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@bash scripts/run-bench.sh build/bench

fuzz: deps
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/run-fuzz.sh

clean:
	rm -rf build
