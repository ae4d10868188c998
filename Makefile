# Quill: RAW and DTED formats for Tk photo images, for Tcl/Tk 8.6 and 9.0.
#   make test     everything: set-up, the normal suite for Tcl/Tk 8.6 (check)
#                 and 9.0 (check-tk9), the suite under ASan+UBSan for each
#                 (sanitize, sanitize-tk9), each fuzz target (fuzz)
#   make build    the packages for the system's Tcl/Tk 8.6, in $(BUILD)
#   make build-tk9  Tcl/Tk 9.0 built once into $(TCL9_DIR)/prefix from
#                 Debian's source packages, and the packages for it in $(TK9_BUILD)
#   make demo     makes sample files, converts them to PNG with quill-convert
#                 (DTED tiles also as their shaded relief; DEMO_TCL=9: under
#                 tclsh9.0 with the 9.0 build)
#   make install  PREFIX=/usr/local DESTDIR= : the packages of every build
#                 made, one pkgIndex.tcl for both, quill-convert and
#                 quill-view, the manual pages
#   make bench    microbenchmarks and photo benchmarks in $(BENCH_BUILD)
#                 (bench/README.md; BENCH_TCL=9: against Tcl/Tk 9.0)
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
TK9_BUILD ?= build-tk9
SANITIZE_TK9_BUILD ?= build-sanitize-tk9
# Tcl/Tk 9.0: the sources as fetched, their build, and the prefix it installs.
TCL9_DIR ?= $(TK9_BUILD)/tcl9
TCL9_PREFIX = $(abspath $(TCL9_DIR))/prefix
TCLSH9 = $(TCL9_PREFIX)/bin/tclsh9.0
# The tests are configured by make check; make build alone leaves them out.
TESTS ?= OFF

.PHONY: all deps deps-build deps-tk9 deps-test deps-sanitize deps-fuzz deps-demo deps-bench build tcl9 build-tk9 \
        check check-tk9 sanitize sanitize-tk9 fuzz test demo install doc-picture clean bench

all: build

# Every group of packages; deps-GROUP only the group's.
deps:
	@tools/setup-deps.sh
deps-build deps-tk9 deps-test deps-sanitize deps-fuzz deps-demo deps-bench:
	@tools/setup-deps.sh $(@:deps-%=%)

build: deps-build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=$(TESTS)
	cmake --build $(BUILD) -j $(JOBS)

# Tcl/Tk 9.0 from Debian's source packages tcl9.0 and tk9.0, fetched through
# a private apt state and built once; later runs find it done.
tcl9: deps-tk9
	tools/tcl9-prefix.sh $(TCL9_DIR) $(JOBS)

# The packages for Tcl/Tk 9.0 (libtcl9quillraw13.so ...), with a
# pkgIndex.tcl that tclsh9.0 and wish9.0 load them by.
build-tk9: deps-build tcl9
	cmake -S . -B $(TK9_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TCL_PREFIX=$(TCL9_PREFIX) -DQUILL_TESTS=$(TESTS)
	cmake --build $(TK9_BUILD) -j $(JOBS)

# The unit and Tcl tests of the normal build, the fuzz seeds replayed.
check: deps-test
	$(MAKE) build TESTS=ON
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The same against Tcl/Tk 9.0: the unit tests built with its headers, the Tcl
# tests in tclsh9.0.
check-tk9: deps-test
	$(MAKE) build-tk9 TESTS=ON
	ctest --test-dir $(TK9_BUILD) -j $(JOBS) --output-on-failure

# The whole suite again, Tcl tests included, built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, leak detection on: the Tcl
# tests preload the sanitizer runtime into tclsh (tools/sanitize-env).
sanitize: deps-sanitize
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

# The sanitizer suite against Tcl/Tk 9.0.
sanitize-tk9: deps-sanitize tcl9
	cmake -S . -B $(SANITIZE_TK9_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_SANITIZE=ON \
	      -DQUILL_TCL_PREFIX=$(TCL9_PREFIX)
	cmake --build $(SANITIZE_TK9_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_TK9_BUILD) -j $(JOBS) --output-on-failure

# Each libFuzzer target for FUZZ_SECONDS from the committed seed corpus;
# any finding fails.
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: check
	$(MAKE) check-tk9
	$(MAKE) sanitize
	$(MAKE) sanitize-tk9
	$(MAKE) fuzz

# DEMO_TCL=9: the demo under tclsh9.0 with the 9.0 build.
DEMO_TCL ?= 8.6
ifeq ($(DEMO_TCL),9)
demo: deps-demo build-tk9
	tools/with-xvfb $(TCLSH9) demo/demo.tcl $(TK9_BUILD) $(TK9_BUILD)/demo
else
demo: deps-demo build
	tools/with-xvfb tclsh demo/demo.tcl $(BUILD) $(DEMO_OUT)
endif

# Every build that was made: the 8.6 one always, the 9.0 one when
# $(TK9_BUILD) holds it. Both install the same pkgIndex.tcl.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -f $(TK9_BUILD)/CMakeCache.txt ]; then \
	  echo "DESTDIR=$(DESTDIR) cmake --install $(TK9_BUILD) --prefix $(PREFIX)"; \
	  DESTDIR=$(DESTDIR) cmake --install $(TK9_BUILD) --prefix $(PREFIX); \
	else \
	  echo "install: no build for Tcl/Tk 9.0 in $(TK9_BUILD) (make build-tk9 makes it): only the 8.6 build was installed"; \
	fi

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
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(TK9_BUILD) $(SANITIZE_TK9_BUILD) $(BENCH_BUILD)-tk9 fuzz/corpus-run

# Benchmarks in a build folder of their own, with the normal build's flags:
# the inputs are made once into $(BENCH_BUILD)/bench-files, then the
# microbenchmarks of the inner loops, then whole photos through Tk against
# Tk's own formats, in one tclsh under Xvfb (bench/README.md). BENCH_TCL=9
# runs them against Tcl/Tk 9.0 in $(BENCH_BUILD)-tk9.
BENCH_TCL ?= 8.6
ifeq ($(BENCH_TCL),9)
BENCH_DIR = $(BENCH_BUILD)-tk9
BENCH_CONFIG = -DQUILL_TCL_PREFIX=$(TCL9_PREFIX)
BENCH_TCLSH = $(TCLSH9)
BENCH_NEEDS = tcl9
else
BENCH_DIR = $(BENCH_BUILD)
BENCH_CONFIG =
BENCH_TCLSH = tclsh
BENCH_NEEDS =
endif
bench: deps-bench $(BENCH_NEEDS)
	@tools/setup-deps.sh gdal || echo "bench: without GDAL's Python binding its figure is left out"
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BENCH=ON -DQUILL_TESTS=OFF $(BENCH_CONFIG)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bench/quill_bench_inputs $(BENCH_DIR)/bench-files
	$(BENCH_DIR)/bench/quill_bench --benchmark_min_time=$(BENCH_MIN_TIME)
	tools/with-xvfb $(BENCH_TCLSH) bench/photo_bench.tcl $(BENCH_DIR) $(BENCH_DIR)/bench-files $(BENCH_ROUNDS)
