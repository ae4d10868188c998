# Quill: RAW and DTED formats for Tk photo images.
#   make test     everything: set-up, the normal suite (check), the suite
#                 under ASan+UBSan (sanitize), each fuzz target (fuzz)
#   make demo     makes sample files, converts them to PNG with quill-convert
#                 (DTED tiles also as their shaded relief)
#   make install  PREFIX=/usr/local DESTDIR= : the packages where tclsh finds
#                 them, quill-convert and quill-view, the manual pages
#   make bench    microbenchmarks and photo benchmarks in $(BENCH_BUILD) (bench/README.md)
#   make doc-picture  the README's pictures into doc/: the viewer's screenshot
#                 test's, and the demo's real tile in grey and shaded
# make build and make install need only the build packages (Tcl/Tk headers,
# cmake, g++); the other targets install what they use (tools/setup-deps.sh).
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
# The tests are configured by make check; make build alone leaves them out.
TESTS ?= OFF

.PHONY: all deps deps-build deps-test deps-sanitize deps-fuzz deps-demo deps-bench build check sanitize fuzz test demo install doc-picture clean bench

all: build

# Every group of packages; deps-GROUP only the group's.
deps:
	@tools/setup-deps.sh
deps-build deps-test deps-sanitize deps-fuzz deps-demo deps-bench:
	@tools/setup-deps.sh $(@:deps-%=%)

build: deps-build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=$(TESTS)
	cmake --build $(BUILD) -j $(JOBS)

# The unit and Tcl tests of the normal build, the fuzz seeds replayed.
check: deps-test
	$(MAKE) build TESTS=ON
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The whole suite again, Tcl tests included, built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, leak detection on: the Tcl
# tests preload the sanitizer runtime into tclsh (tools/sanitize-env).
sanitize: deps-sanitize
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

# Each libFuzzer target for FUZZ_SECONDS from the committed seed corpus;
# any finding fails.
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: check
	$(MAKE) sanitize
	$(MAKE) fuzz

demo: deps-demo build
	tools/with-xvfb tclsh demo/demo.tcl $(BUILD) $(DEMO_OUT)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The pictures in the README: the viewer's screenshot test and the demo
# (with the real tiles) write them into the build folder; this copies them
# into doc/.
doc-picture: deps-test
	$(MAKE) build TESTS=ON
	ctest --test-dir $(BUILD) -R '^tcl\.view$$' --output-on-failure
	cp $(BUILD)/doc-picture/quill-view.png doc/quill-view.png
	$(MAKE) demo
	cp $(DEMO_OUT)/relief-n33_w116.png doc/relief-n33_w116.png

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) fuzz/corpus-run

# Benchmarks in a build folder of their own, with the normal build's flags:
# the inputs are made once into $(BENCH_BUILD)/bench-files, then the
# microbenchmarks of the inner loops, then whole photos through Tk against
# Tk's own formats, in one tclsh under Xvfb (bench/README.md).
bench: deps-bench
	@tools/setup-deps.sh gdal || echo "bench: without GDAL's Python binding its figure is left out"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BENCH=ON -DQUILL_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/quill_bench_inputs $(BENCH_BUILD)/bench-files
	$(BENCH_BUILD)/bench/quill_bench --benchmark_min_time=$(BENCH_MIN_TIME)
	tools/with-xvfb tclsh bench/photo_bench.tcl $(BENCH_BUILD) $(BENCH_BUILD)/bench-files $(BENCH_ROUNDS)
