# Quill: RAW and DTED formats for Tk photo images.
#   make test     everything: set-up, the normal suite (check), the suite
#                 under ASan+UBSan (sanitize), each fuzz target (fuzz)
#   make demo     reads sample files into photos under Xvfb and writes PNGs
#   make install  PREFIX=/usr/local DESTDIR= : the packages where tclsh finds them
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc)
DEMO_OUT ?= $(BUILD)/demo
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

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
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) fuzz/corpus-run

# Benchmarks: the cores through the test kit, then whole photos through Tk.
bench: deps
	cmake -S . -B $(BUILD) -DQUILL_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/quill_bench
	tools/with-xvfb tclsh bench/photo_bench.tcl $(BUILD)
