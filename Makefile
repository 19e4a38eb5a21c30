# Each target installs what is missing, configures and builds by itself.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps configure programs build check demo demo-unwrap test bench install package clean

all: build

deps:
	@scripts/install-deps.sh python

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null

# The programs, synth-frames and the manual pages: what demo, install and
# package need, without the test binaries.
programs: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target programs

# Everything, tests included.
build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

# The fast tiers (library functions and the programs run as a user runs
# them) on what changed: under a minute on a tree built by make.
check: build
	@cd $(BUILD_DIR) && ctest -L 'unit|cli' -j$(JOBS) --output-on-failure

demo: programs
	@scripts/demo.sh $(BUILD_DIR)

# Two and three frequencies unwrapped against the true depth: docs/unwrap.md's
# accuracy table, and its picture of depth error against distance.
demo-unwrap: programs
	@scripts/install-deps.sh plot
	@/usr/bin/python3 scripts/unwrap_accuracy.py --build $(BUILD_DIR) --out demo-out/unwrap \
	    --plot demo-out/unwrap-error.png

test: build
	@scripts/install-deps.sh readers clouds cluster browser vectors
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-asan fuzz-smoke valgrind-inputs

# Microbenchmarks, then whole runs against the floor; e.g. BENCH_ARGS="--reps 9".
bench: deps
	@scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@# Every map, stage and program per pixel in one table (the microbenchmarks'
	@# fastest of five repetitions, the programs against their floors).
	@/usr/bin/python3 bench/cost_table.py --build $(BUILD_DIR)
	@/usr/bin/python3 bench/run_bench.py --build $(BUILD_DIR) $(BENCH_ARGS)
	@/usr/bin/python3 bench/batch_bench.py --build $(BUILD_DIR)
	@/usr/bin/python3 bench/report_bench.py --build $(BUILD_DIR)
	@/usr/bin/python3 bench/python_bench.py --build $(BUILD_DIR)
	@/usr/bin/python3 bench/limit_bench.py --build $(BUILD_DIR)

install: programs
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in $(BUILD_DIR), checked by lintian (errors fail the target);
# dpkg-shlibdeps (dpkg-dev, with `file`) declares its dependencies.
package: programs
	@scripts/install-deps.sh package
	@rm -f $(BUILD_DIR)/tandrel_*.deb
	@cd $(BUILD_DIR) && cpack
	@lintian --fail-on error $(BUILD_DIR)/tandrel_*.deb

# Every tree the targets above create; .deps/ (the CImg header) stays.
clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) demo-out

# Fuzzing (clang + libFuzzer): its own build directory, every target instrumented.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_CORPUS ?= $(FUZZ_DIR)/corpus
FUZZ_FLAGS ?= -rss_limit_mb=4096 -timeout=10
# OpenEXR leaks on some damaged deep files (fuzz/lsan.supp); leaks of our own still fail.
fuzz fuzz-smoke: export LSAN_OPTIONS = suppressions=$(CURDIR)/fuzz/lsan.supp:print_suppressions=0

.PHONY: fuzz-build fuzz test-asan fuzz-smoke valgrind-inputs

# OpenEXR itself is built once from Debian's source of the installed version,
# instrumented like the fuzzer, so the decoder's coverage and crashes count.
OPENEXR_FUZZ_DIR ?= $(FUZZ_DIR)/openexr-instrumented

fuzz-build: build
	@scripts/install-deps.sh fuzz
	@JOBS=$(JOBS) scripts/build-instrumented-openexr.sh $(OPENEXR_FUZZ_DIR)
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	       -DTANDREL_FUZZ=ON -DTANDREL_TESTS=OFF -DTANDREL_PYTHON=OFF \
	       -DOpenEXR_DIR=$(abspath $(OPENEXR_FUZZ_DIR))/install/lib/cmake/OpenEXR >/dev/null
	@cmake --build $(FUZZ_DIR) -j$(JOBS) --target read_frame_fuzzer read_map_fuzzer read_manifest_fuzzer \
	    read_calibration_fuzzer
	@scripts/fuzz-seeds.sh $(BUILD_DIR)/synth-frames $(FUZZ_DIR)/seeds
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target tandrel tandrel-preview synth-frames synth-walls
	@scripts/map-fuzz-seeds.sh $(BUILD_DIR) $(FUZZ_DIR)/map-seeds $(FUZZ_DIR)/manifest-seeds \
	  $(FUZZ_DIR)/calibration-seeds >/dev/null

# Runs the reader's fuzz target for FUZZ_SECONDS; findings land in $(FUZZ_DIR)/.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_CORPUS)
	$(FUZZ_DIR)/fuzz/read_frame_fuzzer -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	  -dict=fuzz/exr.dict -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_CORPUS) $(FUZZ_DIR)/seeds

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
ASAN_DIR ?= build-asan
test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j$(JOBS)
	@cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS)

# A short fuzz run from the seeds and every kept finding (part of make test
# when clang++ is installed: scripts/install-deps.sh fuzz).
# A fixed seed and run count keep it repeatable. The map readers get more
# runs and TIFF's structures as a dictionary (fuzz/maps.dict): from the seeds
# alone (each format's map, whole and cut short), a reader that read a
# classic TIFF entry's 8-byte value past the file's end was reached within
# 223,000 to 1,300,000 inputs in four runs of five (libFuzzer's schedule is
# not the same from run to run here); 2,000,000 take about 100 s on one core.
FUZZ_SMOKE_RUNS ?= 20000
FUZZ_SMOKE_MAP_RUNS ?= 2000000
fuzz-smoke:
	@if command -v clang++ >/dev/null; then \
	  $(MAKE) --no-print-directory fuzz-build && mkdir -p $(FUZZ_DIR)/smoke && \
	  $(FUZZ_DIR)/fuzz/read_frame_fuzzer -seed=1 -runs=$(FUZZ_SMOKE_RUNS) $(FUZZ_FLAGS) \
	    -dict=fuzz/exr.dict -artifact_prefix=$(FUZZ_DIR)/ -print_final_stats=1 \
	    $(FUZZ_DIR)/smoke $(FUZZ_DIR)/seeds tests/regressions >$(FUZZ_DIR)/smoke.log 2>&1; \
	  status=$$?; tail -n 12 $(FUZZ_DIR)/smoke.log; [ $$status -eq 0 ] || exit $$status; \
	  for target in map manifest calibration; do mkdir -p $(FUZZ_DIR)/smoke-$$target && \
	    options="-runs=$(FUZZ_SMOKE_RUNS)"; \
	    [ $$target != map ] || options="-runs=$(FUZZ_SMOKE_MAP_RUNS) -dict=fuzz/maps.dict"; \
	    $(FUZZ_DIR)/fuzz/read_$${target}_fuzzer -seed=1 $$options $(FUZZ_FLAGS) \
	      -artifact_prefix=$(FUZZ_DIR)/ -print_final_stats=1 $(FUZZ_DIR)/smoke-$$target \
	      $(FUZZ_DIR)/$$target-seeds >$(FUZZ_DIR)/smoke-$$target.log 2>&1 || \
	      { tail -n 30 $(FUZZ_DIR)/smoke-$$target.log; exit 1; }; \
	    tail -n 3 $(FUZZ_DIR)/smoke-$$target.log; done; \
	else echo "fuzz-smoke: skipped, no clang++ (scripts/install-deps.sh fuzz)"; fi

# Memcheck over the Release binary (sanitizers do not see reads of
# uninitialised memory): the fuzz seeds and every kept regression, each as all
# four frames. Any memcheck error fails; tests/valgrind.supp names the only
# library leaks allowed.
valgrind-inputs: build
	@scripts/install-deps.sh valgrind
	@scripts/fuzz-seeds.sh $(BUILD_DIR)/synth-frames $(BUILD_DIR)/valgrind-seeds >/dev/null
	@JOBS=$(JOBS) scripts/valgrind-inputs.sh $(BUILD_DIR)/tandrel $(BUILD_DIR)/valgrind-seeds \
	  tests/regressions
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target write-bad-maps tandrel-cloud tandrel-preview
	@scripts/map-reader-goals.sh $(BUILD_DIR) --memcheck
