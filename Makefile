# Two entry points for a fresh Debian machine: `make run` and `make test`.
# Each installs the packages it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export JOBS
BUILD_TYPE ?= Release
# Fuzzing: seconds per harness for `make fuzz`, and for each harness's short run in `make test`.
FUZZ_TIME ?= 60
FUZZ_SMOKE_TIME ?= 5

.PHONY: all deps deps-test image firmware sim host asan fuzz-build fuzz lint configure run play sweep test bench soak \
        panel clean suite-release suite-sanitizer suite-fuzz

all: host

# Packages for building and running; the tests need a few more.
DEPS ?= run
deps:
	@sh tools/ensure-deps.sh $(DEPS)

deps-test:
	@sh tools/ensure-deps.sh test

# Each tree is configured with Ninja when it is new or its options change, and built quietly: only what the
# compilers say and the commands that fail are printed (tools/build.sh).
BUILD = sh tools/build.sh
FIRMWARE_OPTIONS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
HOST_OPTIONS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

# The image alone (what the board runs), and the firmware tree whole (with the image that keeps every
# function, for the tests).
image: deps
	@$(BUILD) firmware build/firmware kestrel $(FIRMWARE_OPTIONS)

firmware: deps
	@$(BUILD) firmware build/firmware all $(FIRMWARE_OPTIONS)

# The virtual board alone: what run, play, sweep and panel need.
sim: image
	@$(BUILD) . build/host kestrel-sim $(HOST_OPTIONS)

# The whole host tree: the board, its tests, the bench and the soak.
host: firmware
	@$(BUILD) . build/host all $(HOST_OPTIONS)

# The same host side with AddressSanitizer and UndefinedBehaviorSanitizer, built with clang at -O1 (half the
# compile time of -O3, and the sanitizers see the code closer to its source), with the libFuzzer harnesses
# (fuzz/) in the same tree: its tests are the whole suite and the short fuzz runs.
ASAN_OPTIONS = -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTREL_SANITIZE=address,undefined -DKESTREL_FUZZ=ON \
    -DKESTREL_FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_TIME)
asan: deps-test firmware
	@$(BUILD) . build/asan all $(ASAN_OPTIONS)

fuzz-build: asan

# Each harness for FUZZ_TIME seconds; fails on any crash, leak, sanitizer report or time-out.
fuzz: asan host
	@sh tools/fuzz-all.sh build/asan fuzz/corpus $(FUZZ_TIME)
	@KSIM_DIFF_SECONDS=$(FUZZ_TIME) KSIM_DIFF_SEED=$$(date +%s) build/host/ksim_unit --gtest_filter='ThumbDifferential.*'

# cppcheck and clang-tidy read the compile commands of the three trees; nothing needs to be built for them.
lint: configure
	@sh tools/lint.sh

# The three trees configured, none built.
configure: deps-test
	@$(BUILD) firmware build/firmware - $(FIRMWARE_OPTIONS)
	@$(BUILD) . build/host - $(HOST_OPTIONS)
	@$(BUILD) . build/asan - $(ASAN_OPTIONS)

# make run ARGS="--phase 45 --time 5"
ARGS ?=
run: sim
	@build/host/kestrel-sim $(ARGS)

# The board in this terminal at wall-clock pace; keys 3/4, 5/6, +/-, q.
play: sim
	@build/host/kestrel-sim --live $(ARGS)

# The transfer curve: build/sweep.csv and build/sweep.svg.
sweep: sim
	@build/host/kestrel-sim --sweep -85:85:5 --sweep-out build/sweep $(ARGS)

# The suite on the release build and on the sanitizer build, the short fuzz runs and the static analysis,
# with the time of each stage at the end (tools/stages.sh). Lint runs beside the suites, which leave
# processors idle while tests wait (on gdb, a browser, the wall clock).
test:
	@sh tools/stages.sh "$(MAKE)" "packages=deps-test" "firmware=firmware" "host build=host" \
	    "sanitizer build=asan" "lint=&lint" "release suite=suite-release" "sanitizer suite=suite-sanitizer" \
	    "fuzz=suite-fuzz"

# The stages of make test that run tests, each on a tree built before.
CTEST = ctest --output-on-failure --timeout 600 -j $(JOBS)
suite-release:
	@$(CTEST) --test-dir build/host
suite-sanitizer:
	@$(CTEST) --test-dir build/asan --label-exclude fuzz
suite-fuzz:
	@$(CTEST) --test-dir build/asan --label-regex fuzz

bench: firmware
	@sh tools/ensure-deps.sh bench
	@$(BUILD) . build/host kestrel-bench,kestrel-core-bench $(HOST_OPTIONS)
	build/host/kestrel-bench

# The board behind its web panel; the URL is printed on standard error.
panel: sim
	@build/host/kestrel-sim --serve $(or $(PORT),8080) build/firmware/kestrel.elf

# One simulated hour with noise and switch presses, every window checked.
SOAK_SECONDS ?= 3600
soak: image
	@$(BUILD) . build/host kestrel-soak $(HOST_OPTIONS)
	build/host/kestrel-soak --time $(SOAK_SECONDS) build/firmware/kestrel.elf

clean:
	rm -rf build
