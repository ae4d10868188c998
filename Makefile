# Quill: RAW and DTED formats for Tk photo images.
#   make test     everything: set-up, build, unit and Tcl tests
#   make demo     reads sample files into photos under Xvfb and writes PNGs
#   make install  PREFIX=/usr/local DESTDIR= : the packages where tclsh finds them
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc)
DEMO_OUT ?= $(BUILD)/demo

.PHONY: all deps build check test demo install clean bench

all: build

deps:
	@tools/setup-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The unit and Tcl tests of the normal build.
check: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test: check

demo: build
	tools/with-xvfb tclsh demo/demo.tcl $(BUILD) $(DEMO_OUT)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

# Benchmarks: the cores through the test kit, then whole photos through Tk.
bench: deps
	cmake -S . -B $(BUILD) -DQUILL_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/quill_bench
	tools/with-xvfb tclsh bench/photo_bench.tcl $(BUILD)
