# The project's commands. `make demo` and `make test` are the whole set-up.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600
CTEST := ctest --output-on-failure --timeout 600 -j$(JOBS)

WINDOWS_DEPS := .cache/windows-deps

# ccache keys on paths relative to the checkout, so a second clone or work
# tree of the project reuses what the first one compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: windows test-windows package test-package deps build build-asan build-fuzz test test-release test-asan test-fuzz run demo bench fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j$(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j$(JOBS)

# Every test: the release build's unit, integration and page tests, the same
# suite under ASan and UBSan, a short run of every fuzz target, the Windows
# build's tests under Wine, and the packages as a user installs them.
test: test-release test-asan test-fuzz test-windows test-package

test-release: build
	cd build && $(CTEST)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 $(CTEST) -LE no-sanitizer

test-fuzz: build-fuzz
	scripts/fuzz.sh 60

# The Windows executables: the portable unit tests under Wine, then the agent
# and brastow-features under Wine against this machine's results. The Wine
# prefix is made once, before the tests start in parallel: Wine programs that
# start together on a missing prefix race to create it, and one of them fails.
WINE_ENV := WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build-windows/wineprefix
test-windows: windows
	$(WINE_ENV) /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
	$(WINE_ENV) /usr/lib/wine/wineserver -w
	cd build-windows && $(WINE_ENV) $(CTEST)
	scripts/windows-e2e.sh

# What a user installs, in build-package/: the .msi, the Windows zip and the
# .deb (scripts/package.sh; signed when BRASTOW_SIGN_CERT and BRASTOW_SIGN_KEY
# name a certificate and its key).
package: build windows
	scripts/package.sh

# The packages made, installed and removed: the .deb unpacked, the .msi under
# Wine in a fresh prefix of its own (scripts/package-test.sh).
test-package: build windows
	scripts/package-test.sh

run: build
	build/bin/brastow-agent

# Only what the demo runs is built. Ctrl-C reaches the agent alone (the demo
# gives it the terminal), so that a normal stop ends quietly, with status 0.
DEMO_PROGRAMS := brastow-agent brastow-scan brastow-scan-service brastow-unpack
demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target $(DEMO_PROGRAMS)
	scripts/demo.sh

bench: build
	scripts/bench.sh

fuzz: build-fuzz
	scripts/fuzz.sh $(FUZZ_SECONDS)

# Windows x86-64 executables in build-windows/bin/ (mingw-w64, statically linked).
windows: deps
	scripts/windows-deps.sh $(WINDOWS_DEPS)
	cmake --preset windows -DBRASTOW_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS)) >/dev/null
	cmake --build --preset windows -j$(JOBS)

clean:
	rm -rf build build-asan build-fuzz build-windows build-package build-package-test
