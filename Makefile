# The front door: `make run` builds and starts cindra, `make check` is the
# everyday loop of a few minutes, `make test` builds and runs every test for
# every target, `make dist` leaves the deliverables in build/dist/.
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -euo pipefail -c

PYTHON ?= /usr/bin/python3
UNIT_PRESETS := release debug tsan armhf arm64 windows
BUILDS := $(addprefix build-,$(UNIT_PRESETS))
# The Linux builds whose executables the system suite runs.
SUITES := release debug tsan armhf arm64

# Every job and worker count follows the cores this process may use (nproc
# honours CPU affinity, so `taskset -c 0,1 make test` runs as on two cores).
CORES := $(shell nproc)
# System tests mostly wait for a server to start, answer or time out, so
# each suite runs as many workers as there are cores, however many suites
# run at once.
SYSTEM_WORKERS ?= $(CORES)
# The tests that measure (marked `alone`) run after the parallel part, with
# no other test of their suite. A suite's measuring part needs some three
# cores to itself (the server, the attack and the honest client): with six
# cores or more, a suite's part for every three runs at once. With fewer,
# the release build's part goes first by itself, then the two sanitizer
# builds' side by side and the two emulated builds' side by side, so that a
# measured latency only ever shares the machine with a build as slow as its
# own (their deadlines allow for that).
ALONE_SUITES := $(shell echo $$(( $(CORES) / 3 )))

# wine now and then fails to start a program when many start at once (the
# windows test preset runs a failed test once more); eight at a time at most.
WINE_JOBS ?= $(shell echo $$(( $(CORES) < 8 ? $(CORES) : 8 )))
PYTEST = $(PYTHON) -m pytest -q -p xdist --durations=8

.PHONY: run check test builds checks layers format-check unit system system-parallel system-alone \
  browser vmtest lint fuzz fuzz-short soak deb dist bench bootstrap bootstrap-build npm-ci \
  $(BUILDS) $(addprefix unit-,$(UNIT_PRESETS)) $(addprefix system-parallel-,$(SUITES)) \
  $(addprefix system-alone-,$(SUITES)) system-windows vmtest-board-armhf vmtest-board-arm64 \
  vmtest-systemd-amd64

bootstrap:
	scripts/bootstrap

bootstrap-build:
	scripts/bootstrap --build

# Each build joins the job server of the make that runs it, so that
# `make -jN builds` compiles the six presets as one job graph of N jobs; run
# alone it takes one job per core. (The Beast-heavy sources need about half a
# gigabyte each.)
$(BUILDS): build-%:
	+cmake --preset $* >/dev/null
	cmake --build --preset $* $(if $(findstring jobserver,$(MAKEFLAGS)),,-j$(CORES))

run: bootstrap-build build-release
	exec build/release/cindra

# The everyday loop, about two minutes: the layers and the format, the
# release build's unit tests, and beside each other the release system
# suite without the tests marked `long` (in parallel) and the page's checks
# in Chromium (its test files side by side); then the measuring tests that
# are not long, one at a time.
check:
	$(MAKE) layers format-check
	$(MAKE) build-release
	ctest --preset release -j $(CORES)
	CINDRA_BROWSERS=chromium CINDRA_BROWSER_SPLIT=1 tests/browser/run >build/check-browser.log 2>&1 &
	browser=$$!
	status=0
	CINDRA_BIN=$(CURDIR)/build/release/cindra \
	  $(PYTEST) -n $(SYSTEM_WORKERS) -m 'not long and not alone' \
	  --basetemp=$(CURDIR)/build/pytest-check tests/system || status=1
	wait $$browser || { status=1; cat build/check-browser.log; }
	tail -n 1 build/check-browser.log
	CINDRA_BIN=$(CURDIR)/build/release/cindra \
	  $(PYTEST) -m 'alone and not long' --basetemp=$(CURDIR)/build/pytest-check-alone tests/system \
	  || status=1
	exit $$status

# Everything, for every target, in three phases: the six builds, the
# packages and the npm packages as one job graph; then every check that
# does not measure side by side (unit tests, fuzzing, the system suites'
# parallel parts, the Windows smoke test, the page in the browsers, lintian
# and the emulated machines), each one's output shown whole when it ends;
# then the system tests that measure.
test: bootstrap
	phase() { local start=$$SECONDS; "$$@"; echo "== $$* took $$((SECONDS - start)) s"; }
	phase $(MAKE) layers format-check
	phase $(MAKE) -j$(CORES) builds
	phase $(MAKE) -j -k -Otarget checks
	phase $(MAKE) system-alone

builds: $(BUILDS) deb npm-ci

checks: unit fuzz-short system-parallel system-windows browser lint vmtest

npm-ci:
	npm ci --no-audit --no-fund --loglevel=error

# No source includes against the layers (the map in scripts/check-layers),
# no include cycle and no platform header in a portable file; and every C++
# file is formatted as .clang-format says.
layers:
	scripts/check-layers

CLANG_FORMAT ?= clang-format-16
format-check:
	git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' \
	  'bench/*.cpp' 'bench/*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# Unit tests for every preset (armhf and arm64 under qemu-user, windows
# under wine), the presets side by side.
unit: $(addprefix unit-,$(UNIT_PRESETS))

$(addprefix unit-,$(UNIT_PRESETS)): unit-%: build-%
	echo "== unit tests: $*"
	ctest --preset $* -j $(if $(filter windows,$*),$(WINE_JOBS),$(CORES))

# The system tests against the release build, both sanitizer builds and the
# ARM builds under qemu-arm-static and qemu-aarch64-static: first every
# suite's tests that do not measure, all suites side by side, each under
# pytest-xdist; then the tests that measure memory, latency or load (marked
# `alone`), each suite's one at a time, suites side by side as the cores
# allow.
# The emulated suites skip the load tests.
system: deb
	$(MAKE) -j -k -Otarget system-parallel system-windows
	$(MAKE) system-alone

system-parallel: $(addprefix system-parallel-,$(SUITES))

system-alone:
ifneq ($(ALONE_SUITES),$(filter 0 1,$(ALONE_SUITES)))
	$(MAKE) -j$(ALONE_SUITES) -k -Otarget $(addprefix system-alone-,$(SUITES))
else
	status=0
	$(MAKE) system-alone-release || status=1
	$(MAKE) -j2 -k -Otarget system-alone-debug system-alone-tsan || status=1
	$(MAKE) -j2 -k -Otarget system-alone-armhf system-alone-arm64 || status=1
	exit $$status
endif

suite_env = CINDRA_BIN=$(CURDIR)/build/$(1)/cindra \
  CINDRA_EMULATOR=$(if $(filter armhf,$(1)),qemu-arm-static,$(if $(filter arm64,$(1)),qemu-aarch64-static)) \
  CINDRA_SANITIZED=$(if $(filter debug tsan,$(1)),1)

# The tests marked `slow` (half a minute or more, mostly waiting; eight
# today) have workers of their own beside the suite's others, one each: in
# turn with them, a worker that draws one last holds up the suite's end.
SLOW_WORKERS ?= 8

$(addprefix system-parallel-,$(SUITES)): system-parallel-%: build-% deb
	echo "== system tests: $*, all but those that measure, $(SYSTEM_WORKERS) workers" \
	  "and $(SLOW_WORKERS) for the slow ones"
	$(call suite_env,$*) $(PYTEST) -n $(SLOW_WORKERS) -m 'slow and not alone' \
	  --basetemp=$(CURDIR)/build/pytest-$*-slow tests/system >build/system-$*-slow.log 2>&1 &
	slow=$$!
	status=0
	$(call suite_env,$*) $(PYTEST) -n $(SYSTEM_WORKERS) -m 'not alone and not slow' \
	  --basetemp=$(CURDIR)/build/pytest-$* tests/system || status=1
	wait $$slow || status=1
	cat build/system-$*-slow.log
	exit $$status

$(addprefix system-alone-,$(SUITES)): system-alone-%: build-%
	echo "== system tests: $*, those that measure, one at a time"
	$(call suite_env,$*) $(PYTEST) -m alone --basetemp=$(CURDIR)/build/pytest-$*-alone tests/system

system-windows: build-windows
	echo "== system tests: windows under wine"
	CINDRA_WINDOWS_EXE=$(CURDIR)/build/windows/cindra.exe $(PYTEST) tests/system/test_windows.py

# Every parser of outside text under libFuzzer: the kept regression inputs,
# then FUZZ_SECONDS (default 60) of fuzzing per target. `make test` runs a
# few seconds each, so that a fault found later stays caught.
# Fuzzers keep a core busy each: a quarter of the cores fuzz at once, beside
# the tests that wait; two at least, so that on a small machine, where the
# fuzzers' build ends late, their runs do not hold up the end of the checks.
FUZZ_ENV = FUZZ_PARALLEL=$${FUZZ_PARALLEL:-$(shell n=$$(( $(CORES) / 4 )); echo $$(( n > 1 ? n : 2 )))} \
  FUZZ_BUILD_JOBS=$${FUZZ_BUILD_JOBS:-$(CORES)}

fuzz: bootstrap
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} $(FUZZ_ENV) scripts/fuzz

fuzz-short:
	FUZZ_SECONDS=3 $(FUZZ_ENV) scripts/fuzz

# The dashboard in the browsers (npm's packages already installed when
# `make test` runs it).
browser: build-release npm-ci
	CINDRA_NPM_READY=1 tests/browser/run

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
# the host through a forwarded loopback port, the three machines at once.
# The images are built from Debian's packages into build/vm/ when missing
# (scripts/vm-image).
vmtest: vmtest-board-armhf vmtest-board-arm64 vmtest-systemd-amd64

vmtest-board-armhf vmtest-board-arm64: vmtest-board-%: build-% npm-ci
	echo "== emulated machine: board $*"
	scripts/vm-image board $*
	$(PYTEST) tests/vm/test_board.py -k '$*'

vmtest-systemd-amd64: deb
	echo "== emulated machine: systemd amd64"
	scripts/vm-image systemd amd64
	$(PYTEST) tests/vm/test_systemd.py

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
