# cardtable: `make run` builds and starts the server on :8000, `make test`
# builds and runs every test. Both first install the Debian packages the
# project needs (as root), or print the apt-get line to run (otherwise).

BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make test` (and so in CI); `make fuzz` runs longer.
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 300

DEBS := cmake ninja-build g++ make pkg-config libasio-dev libssl-dev \
        libgtest-dev libbenchmark-dev python3 python3-websockets netbase \
        clang-16 libclang-rt-16-dev chromium clang-format-16 clang-tidy-16
# The deployment tests: HAProxy, systemd-analyze, and what CPack needs for a .deb.
DEBS += haproxy systemd dpkg-dev file
# Watching it run: mtail over the log, the process exporter, Prometheus (and
# promtool), logrotate; the protocol document's schemas, read by the
# end-to-end tests.
DEBS += mtail prometheus-process-exporter prometheus logrotate python3-yaml python3-jsonschema
# Node.js and npm for the real-client tests: Debian's unless the machine has them.
NODE_DEBS := $(if $(shell command -v npm 2>/dev/null),,nodejs npm)

CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev
CLANG_FUZZ = -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DCARDTABLE_FUZZ=ON

.PHONY: deps build run package test test-release test-asan test-tsan test-fuzz clients-setup fuzz soak bench clean \
        dev-configure dev e2e format format-check lint

# The Debian packages of DEBS (installed as root, or the apt-get line printed),
# then the npm packages of the protocol document's check (tests/docs/setup.sh).
deps:
	@missing=""; \
	for p in $(DEBS) $(NODE_DEBS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
	@tests/docs/setup.sh

build: deps
	$(CMAKE_CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	./$(BUILD)/server/main/cardtable $(ARGS)

# The Debian package (CPack) of the Release build, written to $(BUILD).
package: build
	cmake --build $(BUILD) --target package

clients-setup: deps
	@if [ -x tests/clients/setup.sh ]; then tests/clients/setup.sh; fi

# Every test of the Release build, then the unit and end-to-end tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and each fuzz target for a short while.
test: deps
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory lint
	$(MAKE) --no-print-directory test-release
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-fuzz

test-release: build clients-setup
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	$(CMAKE_CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined
	cmake --build build-asan
	SOAK_SECONDS=15 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -LE 'clients|deploy|docs' --output-on-failure -j $(JOBS)

test-tsan: deps
	$(CMAKE_CONFIGURE) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
	cmake --build build-tsan
	SOAK_SECONDS=15 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -L concurrency --output-on-failure -j $(JOBS)

test-fuzz: deps
	$(CMAKE_CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FUZZ)
	cmake --build build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir build-fuzz -L fuzz --output-on-failure -j $(JOBS)

fuzz:
	$(MAKE) --no-print-directory test-fuzz FUZZ_SECONDS=600

soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) ctest --test-dir $(BUILD) -L soak --output-on-failure

bench: deps
	@if [ -x bench/run.sh ]; then bench/run.sh; else echo "bench/run.sh is missing"; exit 1; fi

# The quick loop while working on the code: a Debug tree of its own
# (build-dev), the unit tests alone built and run. `make e2e` adds the
# server and runs the end-to-end tests against it.
DEV_BUILD ?= build-dev
dev-configure: deps
	@[ -f $(DEV_BUILD)/build.ninja ] || $(CMAKE_CONFIGURE) -B $(DEV_BUILD) -DCMAKE_BUILD_TYPE=Debug

dev: dev-configure
	cmake --build $(DEV_BUILD) --target unit-tests
	ctest --test-dir $(DEV_BUILD) -L unit --output-on-failure -j $(JOBS)

e2e: dev-configure
	cmake --build $(DEV_BUILD) --target e2e-deps
	ctest --test-dir $(DEV_BUILD) -L e2e --output-on-failure -j $(JOBS)

# Formatting: `make format` rewrites every C++ file of the tree in the style
# of .clang-format; format-check (part of `make test`) fails on any that
# differs.
CLANG_FORMAT ?= clang-format-16
FORMAT_FILES = $(shell find server tests bench -name '*.cpp' -o -name '*.hpp')

format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: deps
	@out=$$($(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES) 2>&1) || \
	  { echo "$$out" | head -40; echo "format-check: code is not formatted; to fix it, run: make format"; exit 1; }

# clang-tidy with the checks of .clang-tidy over every server source, from
# the compile commands of a clang tree (build-lint, configured only).
CLANG_TIDY_RUN ?= run-clang-tidy-16
lint: deps
	@[ -f build-lint/compile_commands.json ] || \
	  $(CMAKE_CONFIGURE) -B build-lint -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
	    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	$(CLANG_TIDY_RUN) -p build-lint -quiet -j $(JOBS) '$(CURDIR)/server/.*\.cpp$$' >build-lint/lint.log 2>&1 || \
	  { grep -E -A3 '(warning|error):' build-lint/lint.log; echo "lint: clang-tidy found the above (build-lint/lint.log)"; exit 1; }
	@echo "lint: no findings"

clean:
	rm -rf $(BUILD) build-*
