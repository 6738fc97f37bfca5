# The two commands that matter: make demo, make test. CMake does the work.
BUILD ?= build
PREFIX ?= /usr/local
# CMake's own makefiles say enough; no "Entering directory" for each.
MAKEFLAGS += --no-print-directory

.PHONY: all demo test bench fuzz install clean

all:
	@sh tools/install-build-deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD) -j2

demo: all
	@sh examples/archive-session.sh $(BUILD)/qobview

test:
	sh tools/install-test-tools
	$(MAKE) all
	ctest --test-dir $(BUILD) --output-on-failure

clean:
	rm -rf $(BUILD)

bench: all
	python3 bench/bench.py $(BUILD)

# The fuzz target for longer than the test's minute; new inputs collect in
# $(BUILD)/fuzz-scratch, never in the seed corpus.
FUZZ_SECONDS ?= 600
fuzz: all
	sh tests/fuzz/run-fuzz $(BUILD)/tests/fuzz/qobview_fuzz $(FUZZ_SECONDS) \
	    $(BUILD)/fuzz-scratch tests/fuzz/corpus

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)
