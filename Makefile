# Entry points: `make test` and `make demo` do all set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Most tests wait on sockets, child processes and timers rather than compute, so
# CTest runs twice as many at once as there are cores; more at once is slower
# (cmake/README.md).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench sanitize-address sanitize-thread clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --timeout 300

# Builds only the programs the demo runs (the tests are left to `make test`),
# with the build's output in $(BUILD_DIR)/demo-build.log unless a step fails.
demo:
	@BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/demo --build $(BUILD_DIR)

# Hand-run benchmarks in their own optimised tree (speed targets live here, not in tests).
# BENCH_RUNS=3 gives the loopback table's and the shaped links' medians and ranges over three runs.
BENCH_SECONDS ?= 5
BENCH_RUNS ?= 1
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVYL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target measurement_peer_throughput client_procedure_allocations client_engine_throughput \
		measurement-peer zept-speedtest alloc_counter delay_relay rtt_echo
	build-bench/bench/measurement_peer_throughput
	build-bench/bench/client_procedure_allocations
	build-bench/bench/client_engine_throughput
	python3 bench/speedtest_vs_iperf3.py build-bench/testing/peers/measurement-peer build-bench/cli/zept-speedtest $(BENCH_SECONDS) \
		--runs $(BENCH_RUNS) --alloc-counter build-bench/bench/liballoc_counter.so --delay-relay build-bench/bench/delay_relay \
		--rtt-echo build-bench/bench/rtt_echo

# Sanitizer builds in their own trees: address+undefined, and thread.
sanitize-address:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS=-DVYL_SANITIZE=address

sanitize-thread:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS=-DVYL_SANITIZE=thread

clean:
	rm -rf build build-asan build-tsan build-bench
