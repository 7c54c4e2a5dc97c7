# Two entry points for a fresh Debian machine: `make run` and `make test`.
# Each installs the packages it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_TYPE ?= Release
# Fuzzing: seconds per harness for `make fuzz`, and for each harness's short run in `make test`.
FUZZ_TIME ?= 60
FUZZ_SMOKE_TIME ?= 5

.PHONY: all deps deps-test firmware host asan fuzz-build fuzz lint run play sweep test bench soak panel clean

all: host

# Packages for building and running; the tests need a few more.
DEPS ?= run
deps:
	@sh tools/ensure-deps.sh $(DEPS)

deps-test:
	@sh tools/ensure-deps.sh test

firmware: deps
	@cmake -S firmware -B build/firmware -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build build/firmware -j $(JOBS) -- --no-print-directory

host: firmware
	@cmake -S . -B build/host -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build build/host -j $(JOBS) -- --no-print-directory

# The same host side with AddressSanitizer and UndefinedBehaviorSanitizer, built with clang at -O1 (half the
# compile time of -O3, and the sanitizers see the code closer to its source), with the libFuzzer harnesses
# (fuzz/) in the same tree: its tests are the whole suite and the short fuzz runs.
asan: deps-test firmware
	@cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DKESTREL_SANITIZE=address,undefined -DKESTREL_FUZZ=ON -DKESTREL_FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_TIME) >/dev/null
	@cmake --build build/asan -j $(JOBS) -- --no-print-directory

fuzz-build: asan

# Each harness for FUZZ_TIME seconds; fails on any crash, leak, sanitizer report or time-out.
fuzz: asan host
	@sh tools/fuzz-all.sh build/asan fuzz/corpus $(FUZZ_TIME)
	@KSIM_DIFF_SECONDS=$(FUZZ_TIME) KSIM_DIFF_SEED=$$(date +%s) build/host/ksim_unit --gtest_filter='ThumbDifferential.*'

lint: deps-test host asan
	@sh tools/lint.sh

# make run ARGS="--phase 45 --time 5"
ARGS ?=
run: host
	build/host/kestrel-sim $(ARGS)

# The board in this terminal at wall-clock pace; keys 3/4, 5/6, +/-, q.
play: host
	build/host/kestrel-sim --live $(ARGS)

# The transfer curve: build/sweep.csv and build/sweep.svg.
sweep: host
	build/host/kestrel-sim --sweep -85:85:5 --sweep-out build/sweep $(ARGS)

# The suite on the release build and on the sanitizer build, the short fuzz runs, and the static analysis.
test: deps-test host asan
	ctest --test-dir build/host --output-on-failure --timeout 600 -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure --timeout 600 -j $(JOBS)
	@$(MAKE) --no-print-directory lint

# The figures and the speed goals, in build/bench.json: valgrind counts host instructions (callgrind).
bench: host
	@sh tools/ensure-deps.sh bench
	build/host/kestrel-bench

# The board behind its web panel; the URL is printed on standard error.
panel: host
	build/host/kestrel-sim --serve $(or $(PORT),8080) build/firmware/kestrel.elf

# One simulated hour with noise and switch presses, every window checked.
SOAK_SECONDS ?= 3600
soak: host
	build/host/kestrel-soak --time $(SOAK_SECONDS) build/firmware/kestrel.elf

clean:
	rm -rf build
