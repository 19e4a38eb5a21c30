# Each target installs what is missing, configures and builds by itself.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build demo test bench install package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

test: build
	@scripts/install-deps.sh readers
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# Microbenchmarks, then whole runs against the floor; e.g. BENCH_ARGS="--reps 9".
bench: deps
	@scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@# The fastest of five repetitions: the one least disturbed on a shared machine.
	@bash -o pipefail -c '$(BUILD_DIR)/bench/micro_bench --benchmark_min_time=0.2 \
	    --benchmark_repetitions=5 --benchmark_display_aggregates_only=true | grep -v -E "_(mean|median|stddev|cv) "'
	@/usr/bin/python3 bench/run_bench.py --build $(BUILD_DIR) $(BENCH_ARGS)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in $(BUILD_DIR); dpkg-shlibdeps (dpkg-dev) declares its dependencies.
package: build
	@scripts/install-deps.sh package
	@cd $(BUILD_DIR) && cpack

clean:
	rm -rf $(BUILD_DIR) demo-out
