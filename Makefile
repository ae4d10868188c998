# Quill: RAW and DTED formats for Tk photo images.
#   make test     everything: set-up, the normal suite (check), the suite
#                 under ASan+UBSan (sanitize), each fuzz target (fuzz)
#   make demo     reads sample files into photos under Xvfb and writes PNGs
#   make install  PREFIX=/usr/local DESTDIR= : the packages where tclsh finds them
#   make bench    microbenchmarks and photo benchmarks in $(BENCH_BUILD) (bench/README.md)
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc)
DEMO_OUT ?= $(BUILD)/demo
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
BENCH_BUILD ?= build-bench
BENCH_ROUNDS ?= 5
BENCH_MIN_TIME ?= 0.3

.PHONY: all deps build check sanitize fuzz test demo install clean bench

all: build

deps:
	@tools/setup-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The unit and Tcl tests of the normal build.
check: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The whole suite again, Tcl tests included, built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, leak detection on: the Tcl
# tests preload the sanitizer runtime into tclsh (tools/sanitize-env).
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

# Each libFuzzer target for FUZZ_SECONDS from the committed seed corpus;
# any finding fails.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: check
	$(MAKE) sanitize
	$(MAKE) fuzz

demo: build
	tools/with-xvfb tclsh demo/demo.tcl $(BUILD) $(DEMO_OUT)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) fuzz/corpus-run

# Benchmarks in a build folder of their own, with the normal build's flags:
# the inputs are made once into $(BENCH_BUILD)/bench-files, then the
# microbenchmarks of the inner loops, then whole photos through Tk against
# Tk's own formats, in one tclsh under Xvfb (bench/README.md).
bench: deps
	@bench/setup-deps.sh
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BENCH=ON -DQUILL_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/quill_bench_inputs $(BENCH_BUILD)/bench-files
	$(BENCH_BUILD)/bench/quill_bench --benchmark_min_time=$(BENCH_MIN_TIME)
	tools/with-xvfb tclsh bench/photo_bench.tcl $(BENCH_BUILD) $(BENCH_BUILD)/bench-files $(BENCH_ROUNDS)
