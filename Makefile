# The two targets a newcomer types: `make run` and `make test`.
#
#   make test                       the default build (warnings are errors),
#                                   then the Windows build under Wine
#   make test PRESET=debug          the same suite under AddressSanitizer and UBSan
#   make test PRESET=tsan LABELS='audio pipeline'
#                                   some areas under ThreadSanitizer
SHELL := /bin/bash
PRESET ?= default
# Each preset builds into its own folder (see CMakePresets.json).
BUILD_DIR ?= $(if $(filter default,$(PRESET)),build,build-$(PRESET))
JOBS ?= $(shell nproc)
# Areas (labels) that `make test` builds and runs, separated by spaces: only
# the programs their tests run are built (targets tests_<label>). Empty: all.
LABELS ?=
# A ctest label expression that limits `make test` to some areas (all when
# empty); set from LABELS when that is given.
empty :=
space := $(empty) $(empty)
TEST_LABELS ?= $(if $(strip $(LABELS)),^($(subst $(space),|,$(strip $(LABELS))))$$)
BUILD_TARGETS := $(addprefix tests_,$(strip $(LABELS)))
# Labels of the tests that start servers of their own (an X server, a sound
# server, a keyring, a browser): only those get a second try, since their
# servers can be slow to come up on a loaded machine. A unit test that fails
# once fails the run.
SERVER_LABELS := -x11$$|-pulse$$|-keyring$$|-browser$$|^ui$$

# Sanitizer settings for the debug and tsan presets (ignored by other builds).
# The suppressions are the known reports of ONNX Runtime and GTK themselves.
SANITIZER_SUPPRESSIONS := $(CURDIR)/tests/sanitizer-suppressions.txt
export ASAN_OPTIONS ?= detect_leaks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(abspath $(BUILD_DIR))/lsan.supp:print_suppressions=0
export TSAN_OPTIONS ?= suppressions=$(abspath $(BUILD_DIR))/tsan.supp:halt_on_error=1:second_deadlock_stack=1

CTEST := ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600
LABEL_FILTER := $(if $(TEST_LABELS),-L '$(TEST_LABELS)')

# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: run test build bootstrap configure suppressions bench fuzz fuzz-build tidy format clean \
	windows windows-test windows-stage

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) -B $(BUILD_DIR) >/dev/null

# The suppression files that the sanitizer options above name, written before
# anything runs a sanitized program (test discovery does so during the build).
suppressions:
	@mkdir -p $(BUILD_DIR)
	@for tool in lsan tsan; do \
	  sed -n "s/^$$tool-//p" $(SANITIZER_SUPPRESSIONS) > $(BUILD_DIR)/$$tool.supp; \
	done

build: configure suppressions
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

run: build
	@$(BUILD_DIR)/bin/quorril $(ARGS)

# The fuzz targets (clang) in build-fuzz/; the default build's tests run them.
fuzz-build: bootstrap suppressions
	@cmake --preset fuzz >/dev/null
	@cmake --build build-fuzz --target quorril_fuzzers -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS; what they find stays in build-fuzz/corpus/.
fuzz: fuzz-build
	@status=0; for name in $$(sed -n 's/^quorril_fuzz_target(\([a-z_0-9]*\) .*/\1/p' fuzz/CMakeLists.txt); do \
	  echo "== $$name"; \
	  fuzz/run-fuzzer build-fuzz/fuzz/fuzz_$$name fuzz/corpus/$$name $(FUZZ_SECONDS) \
	    build-fuzz/corpus/$$name || status=1; \
	done; exit $$status

# Unit tests once, then the server-starting tests with one retry; both sets run
# even when the first fails, and ctest's own summary closes each. The default
# build's tests include the fuzz targets (label fuzz), built first.
test: build $(if $(filter default,$(PRESET)),fuzz-build)
	@status=0; \
	$(CTEST) $(LABEL_FILTER) -LE '$(SERVER_LABELS)' || status=1; \
	$(CTEST) $(LABEL_FILTER) -L '$(SERVER_LABELS)' --repeat until-pass:2 || status=1; \
	$(if $(and $(filter default,$(PRESET)),$(if $(strip $(LABELS)),,1)),$(MAKE) --no-print-directory windows-stage || status=1;) \
	exit $$status

# The Windows stage of a whole `make test` (default preset, no LABELS): the
# Wine suites of `make windows-test`, which the first time also builds the
# MinGW libraries into the per-user cache (scripts/windows-deps, about 15
# minutes with 8 jobs on a busy machine); QUORRIL_WINDOWS=0 skips the stage.
QUORRIL_WINDOWS ?= 1
windows-stage:
	@if [ "$(QUORRIL_WINDOWS)" = 0 ]; then \
	  echo "== Windows under Wine: skipped (QUORRIL_WINDOWS=0)"; \
	else \
	  echo "== Windows under Wine"; $(MAKE) --no-print-directory windows-test; \
	fi

# The Windows build (MinGW-w64) in build-windows/: quorril.exe and the test
# suites of the areas it has, its libraries cross-built once into a per-user
# cache by scripts/windows-deps (with JOBS compiler processes). `make
# windows-test` runs them under Wine, and compares the Windows programs'
# output with the Linux build's (built first); as on Linux, the suites that
# start an X server or a sound server get a second try.
windows: bootstrap
	@prefix="$$(set -o pipefail; JOBS=$(JOBS) scripts/windows-deps | tail -1)" && \
	  cmake --preset windows -DQUORRIL_MINGW_PREFIX="$$prefix" >/dev/null
	@cmake --build build-windows -j $(JOBS)

WINDOWS_CTEST := ctest --test-dir build-windows --output-on-failure -j $(JOBS) --timeout 600 -L windows
windows-test: build windows
	@status=0; \
	$(WINDOWS_CTEST) -LE '$(SERVER_LABELS)' || status=1; \
	$(WINDOWS_CTEST) -L '$(SERVER_LABELS)' --repeat until-pass:2 || status=1; \
	exit $$status

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# clang-tidy with .clang-tidy over every C++ file of the default build and of
# the fuzz targets; any finding fails.
tidy: build fuzz-build
	@run-clang-tidy-14 -p build -j $(JOBS) -quiet '$(CURDIR)/(src|tests|bench)/.*\.cpp$$' 2>/dev/null | \
	  grep -v '^[0-9]* warnings\? generated\.$$' ; test $${PIPESTATUS[0]} -eq 0
	@run-clang-tidy-14 -p build-fuzz -j $(JOBS) -quiet '$(CURDIR)/fuzz/.*\.cpp$$' 2>/dev/null | \
	  grep -v '^[0-9]* warnings\? generated\.$$' ; test $${PIPESTATUS[0]} -eq 0

format:
	@git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' | xargs clang-format-14 -i

clean:
	@rm -rf build build-debug build-tsan build-fuzz
