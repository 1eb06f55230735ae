# Entry points used by the README, CI and everyone measuring the project.
#   make build   configure and build the module and the developer driver (the Python package
#                lands in build/python)
#   make test    build them, every test and the benchmarks, then every test: ctest (GoogleTest
#                binaries and pytest, one entry per file, spread over JOBS cores)
#   make demo    build, then a short session in the machine
#   make bench   build the module, the driver and the benchmarks, then the benchmarks
#   make fuzz    build the libFuzzer targets with clang (in build-fuzz) and run each one for
#                FUZZ_SECONDS seconds (FUZZ_TARGETS picks some: make fuzz FUZZ_TARGETS="sed")
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build test demo bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release; fi

# The module (with the package beside it) and the driver, and only what they link.
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target tw_native tarnwick-run

# The default build: the module, the driver, the test binaries, the test guests and the
# benchmarks (built, not run).
test: configure
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) tools/tarnwick-demo

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick-bench tarnwick-bulk-bench
	$(BUILD)/tarnwick-bench

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?= shell_parser python_parser machine sed patch patterns
# The sanitizers name the functions of a finding's stack only when told where llvm-symbolizer is.
FUZZ_SYMBOLIZER ?= $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)

fuzz: deps
	@command -v $(FUZZ_CXX) >/dev/null || { echo "make fuzz needs $(FUZZ_CXX): scripts/install-deps --fuzz"; exit 2; }
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DTW_FUZZ=ON; fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	$(PYTHON) fuzz/seeds.py $(FUZZ_BUILD)/seeds
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
		echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
		$(if $(FUZZ_SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) UBSAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER)) \
		$(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
			-artifact_prefix=$(FUZZ_BUILD)/findings/$$t- -print_final_stats=1 \
			$(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t; \
	done

clean:
	rm -rf $(BUILD)
