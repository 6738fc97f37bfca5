# The two commands that matter: make demo, make test. CMake does the work.
BUILD ?= build
PREFIX ?= /usr/local
# CMake's own makefiles say enough; no "Entering directory" for each.
MAKEFLAGS += --no-print-directory
.DEFAULT_GOAL := all

.PHONY: all configure demo test bench fuzz install package screenshots clean

configure:
	@sh tools/install-build-deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

# The programs only; the tests, the sanitizer build and the fuzz target
# are built by `make test`.
all: configure
	cmake --build $(BUILD) --target programs -j2

demo: all
	@sh examples/archive-session.sh $(BUILD)/qobview

test:
	sh tools/install-test-tools
	$(MAKE) configure
	cmake --build $(BUILD) -j2
	ctest --test-dir $(BUILD) --output-on-failure

clean:
	rm -rf $(BUILD)

bench: all
	@sh tools/install-bench-tools
	python3 bench/bench.py $(BUILD)
	python3 bench/bitflip.py $(BUILD)/qobtar
	python3 bench/hostile.py $(BUILD)/qobtar $$(command -v bsdtar)

# The fuzz target for longer than the test's minute; new inputs collect in
# $(BUILD)/fuzz-scratch, never in the seed corpus.
FUZZ_SECONDS ?= 600
fuzz: configure
	cmake --build $(BUILD) --target qobview_fuzz -j2
	sh tests/fuzz/run-fuzz $(BUILD)/tests/fuzz/qobview_fuzz $(FUZZ_SECONDS) \
	    $(BUILD)/fuzz-scratch tests/fuzz/corpus

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, the FreeDOS package and the Windows zip, in $(BUILD);
# first what they need and the machine lacks (MinGW-w64, dpkg-dev, Python).
package:
	@sh tools/install-package-deps
	$(MAKE) all
	cmake --build $(BUILD) --target qob_packages

# The pictures in docs/images, from the real programs on a private X server;
# first what it needs and the machine lacks (Xvfb, xterm, ImageMagick,
# xdotool, DOSBox, Wine). Not part of `make test`.
screenshots:
	sh tools/screenshots $(BUILD)
