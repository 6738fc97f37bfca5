# The two commands that matter: make demo, make test. CMake does the work.
BUILD ?= build
PREFIX ?= /usr/local
# CMake's own makefiles say enough; no "Entering directory" for each.
MAKEFLAGS += --no-print-directory
.DEFAULT_GOAL := all

.PHONY: all configure demo test bench fuzz install package screenshots clean

# CMake runs again only when there is no build yet, PREFIX changed or the
# headers found changed: `cmake --build` itself reconfigures when a
# CMakeLists.txt changes, and a needless run costs seconds.
configure:
	@mkdir -p $(BUILD)
	@sh tools/install-build-deps $(BUILD)/headers-found.new
	@if ! cmp -s $(BUILD)/headers-found.new $(BUILD)/headers-found || \
	    ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=$(PREFIX)' $(BUILD)/CMakeCache.txt 2>/dev/null; then \
	    echo "cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)"; \
	    cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null && \
	    mv $(BUILD)/headers-found.new $(BUILD)/headers-found; \
	fi

# The programs only; the tests, the sanitizer build and the fuzz target
# are built by `make test`.
all: configure
	cmake --build $(BUILD) --target programs -j2

# The display alone first, so the picture comes in seconds; the rest is
# `make`'s.
demo:
	@test -f $(BUILD)/CMakeCache.txt || { echo "cmake -S . -B $(BUILD)"; \
	    cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null; }
	cmake --build $(BUILD) --target qobview -j2
	@sh examples/archive-session.sh $(BUILD)/qobview
	@echo "The other programs (QOBVIEW.COM, qobtar, qobview.exe): make"

# What install-test-tools installs (clang, MinGW-w64, bsdtar) only a new
# CMake run finds: configure runs CMake again.
test:
	sh tools/install-test-tools
	@rm -f $(BUILD)/headers-found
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
# first what they need and the machine lacks (MinGW-w64, dpkg-dev, Python),
# which only a new CMake run finds.
package:
	@sh tools/install-package-deps
	@rm -f $(BUILD)/headers-found
	$(MAKE) all
	cmake --build $(BUILD) --target qob_packages

# The pictures in docs/images, from the real programs on a private X server;
# first what it needs and the machine lacks (Xvfb, xterm, ImageMagick,
# xdotool, DOSBox, Wine). Not part of `make test`.
screenshots:
	sh tools/screenshots $(BUILD)
