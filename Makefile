# The front door: `make run` builds and starts cindra, `make check` is the
# everyday loop of a few minutes, `make test` builds and runs every test for
# every target, `make dist` leaves the deliverables in build/dist/.
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -euo pipefail -c

PYTHON ?= /usr/bin/python3
UNIT_PRESETS := release debug tsan armhf arm64 windows
BUILDS := $(addprefix build-,$(UNIT_PRESETS))
# One compile job per core: the Beast-heavy sources need about 1 GB each.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)

.PHONY: run check test layers format-check unit system browser vmtest lint fuzz fuzz-short soak deb dist bench bootstrap bootstrap-build $(BUILDS)

bootstrap:
	scripts/bootstrap

bootstrap-build:
	scripts/bootstrap --build

$(BUILDS): build-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $*

run: bootstrap-build build-release
	exec build/release/cindra

# The everyday loop, a few minutes: the layers and the format, the release
# build's unit tests, and the release system suite without the tests marked
# `long` (the load tests and the other slow ones; `make test` runs them).
check:
	$(MAKE) layers format-check
	$(MAKE) build-release
	ctest --preset release
	CINDRA_BIN=$(CURDIR)/build/release/cindra \
	  $(PYTHON) -m pytest -q -m 'not long' --durations=8 --basetemp=$(CURDIR)/build/pytest-check tests/system

# Unit tests for every preset (armhf and arm64 under qemu-user), then the
# system tests against the real executables, the page in a browser, the
# packages under lintian, and the real kernels in emulated machines.
test: bootstrap
	$(MAKE) layers format-check
	$(MAKE) unit
	$(MAKE) fuzz-short
	$(MAKE) system
	$(MAKE) browser
	$(MAKE) lint
	$(MAKE) vmtest

# No source includes against the layers (the map in scripts/check-layers),
# no include cycle and no platform header in a portable file; and every C++
# file is formatted as .clang-format says.
layers:
	scripts/check-layers

CLANG_FORMAT ?= clang-format-16
format-check:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' \
	  'bench/*.cpp' 'bench/*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

unit: $(addprefix build-,$(UNIT_PRESETS))
	for preset in $(UNIT_PRESETS); do
	  echo "== unit tests: $$preset"
	  ctest --preset $$preset
	done

# The system tests run against the release build, both sanitizer builds and
# the ARM builds under qemu-arm-static and qemu-aarch64-static. The release
# run goes alone (its load tests measure memory and latency); then each
# sanitizer build runs beside one emulated build, which skips the load tests,
# and each pair's output is shown whole once both have ended.
system: build-release build-debug build-tsan build-armhf build-arm64 build-windows deb
	suite() {
	  local preset=$$1 emulator="" sanitized=""
	  [[ $$preset == armhf ]] && emulator=qemu-arm-static
	  [[ $$preset == arm64 ]] && emulator=qemu-aarch64-static
	  [[ $$preset == debug || $$preset == tsan ]] && sanitized=1
	  CINDRA_BIN=$(CURDIR)/build/$$preset/cindra CINDRA_EMULATOR=$$emulator \
	  CINDRA_SANITIZED=$$sanitized \
	    $(PYTHON) -m pytest -q --durations=8 --basetemp=$(CURDIR)/build/pytest-$$preset tests/system
	}
	echo "== system tests: release"
	suite release
	failed=0
	for pair in "debug armhf" "tsan arm64"; do
	  pids=()
	  for preset in $$pair; do
	    suite $$preset >build/system-$$preset.log 2>&1 &
	    pids+=($$!)
	  done
	  for i in 0 1; do wait $${pids[$$i]} || failed=1; done
	  for preset in $$pair; do
	    echo "== system tests: $$preset"
	    cat build/system-$$preset.log
	  done
	done
	[[ $$failed -eq 0 ]]
	echo "== system tests: windows under wine"
	CINDRA_WINDOWS_EXE=$(CURDIR)/build/windows/cindra.exe $(PYTHON) -m pytest -q tests/system/test_windows.py

# Every parser of outside text under libFuzzer: the kept regression inputs,
# then FUZZ_SECONDS (default 60) of fuzzing per target. `make test` runs a
# few seconds each, so that a fault found later stays caught.
fuzz: bootstrap
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} scripts/fuzz

fuzz-short:
	FUZZ_SECONDS=3 scripts/fuzz

# The dashboard in Debian's chromium, driven by playwright-core.
browser: build-release
	tests/browser/run

# Debian packages with the systemd unit, for boards and for amd64.
deb: build-armhf build-arm64 build-release
	scripts/package-deb armhf build/armhf/cindra
	scripts/package-deb arm64 build/arm64/cindra
	scripts/package-deb amd64 build/release/cindra

# Debian's own checker on each package: no error and no warning that the
# package's overrides do not explain (each says why; lintian prints the
# reason above the overridden tag). With overrides shown, lintian counts them
# in its exit status (2), so the verdict is read from the tags it prints.
lint: deb
	for deb in build/dist/cindra_*_{armhf,arm64,amd64}.deb; do
	  echo "== lintian: $$deb"
	  status=0
	  report=$$(lintian --show-overrides "$$deb" 2>&1) || status=$$?
	  grep -v '^running with root privileges' <<<"$$report" || true
	  [[ $$status -eq 0 || $$status -eq 2 ]]
	  if grep -qE '^[EW]: ' <<<"$$report"; then
	    echo "lint: $$deb has errors or warnings that no override explains" >&2
	    exit 1
	  fi
	done

# The real kernels: the static builds on emulated ARM boards (Debian's
# kernels, iw, hostapd and wpa_supplicant with simulated radios) and the
# amd64 package under a real systemd in an emulated x86-64 Debian, all from
# the host through a forwarded loopback port. The images are built from
# Debian's packages into build/vm/ when missing (scripts/vm-image).
vmtest: bootstrap build-armhf build-arm64 deb
	npm ci --no-audit --no-fund --loglevel=error
	for image in "board armhf" "board arm64" "systemd amd64"; do scripts/vm-image $$image; done
	$(PYTHON) -m pytest -q tests/vm

dist: bootstrap build-armhf build-arm64 build-windows deb
	mkdir -p build/dist
	arm-linux-gnueabihf-strip -o build/dist/cindra-linux-armhf build/armhf/cindra
	file build/dist/cindra-linux-armhf
	aarch64-linux-gnu-strip -o build/dist/cindra-linux-arm64 build/arm64/cindra
	file build/dist/cindra-linux-arm64
	x86_64-w64-mingw32-strip -o build/dist/cindra-windows-x86_64.exe build/windows/cindra.exe
	file build/dist/cindra-windows-x86_64.exe
	# Only system DLLs may be imported.
	! x86_64-w64-mingw32-objdump -p build/dist/cindra-windows-x86_64.exe | grep 'DLL Name:' \
	  | grep -viE 'DLL Name: (KERNEL32|msvcrt|ole32|OLEAUT32|WS2_32)\.dll$$'


# Figures, not pass or fail: in-process costs, then the delivery of cindra
# beside a minimal C program that does only that job (1,000 and 10,000
# streams, in a network namespace of their own, on the same CPUs).
bench: bootstrap build-release
	cmake --preset release -B build/bench -DCINDRA_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench -j
	build/bench/bench/cindra_bench
	bench/floor/compare 30 1000 10000

# Not part of `make test`: ten minutes of 1,000 streams (SOAK_SECONDS to change).
soak: bootstrap build-release
	cmake --preset release -B build/bench -DCINDRA_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench --target cindra_stream_load -j
	bench/soak/run
