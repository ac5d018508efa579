# The two commands a newcomer types: `make demo` and `make test`. Each target
# installs the Debian packages it needs, configures, builds and runs.

SLOTS ?= 8
JOBS ?= $(shell nproc)
# Warnings are errors in CI.
WERROR ?= $(if $(CI),ON,OFF)
ENSURE := cmake/ensure-packages.sh

PKGS_BUILD := cmake ninja-build g++ make pkg-config iproute2 libosmocore-dev \
	libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev \
	libmicrohttpd-dev nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libpq-dev
# CPack's dependency scan (dpkg-shlibdeps, file) and the package checks.
PKGS_DEB_TOOLS := dpkg-dev file lintian
PKGS_TEST := $(PKGS_BUILD) g++-arm-linux-gnueabihf g++-powerpc-linux-gnu qemu-user \
	faketime libfaketime mandoc groff-base tshark chromium $(PKGS_DEB_TOOLS) \
	pcscd vsmartcard-vpcd pcsc-tools python3-pyscard clang-format logrotate prometheus postgresql \
	curl openssl
PKGS_FUZZ := $(PKGS_BUILD) clang libclang-rt-14-dev
PKGS_DEB := $(PKGS_BUILD) g++-arm-linux-gnueabihf qemu-user $(PKGS_DEB_TOOLS)
PKGS_BENCH := $(PKGS_BUILD) stress-ng g++-arm-linux-gnueabihf gdb

CTEST := ctest --output-on-failure -j$(JOBS) --timeout 600

.PHONY: all build demo test test-native test-asan test-arm test-ppc bench fuzz install deb clean deps-build deps-test deps-bench deps-fuzz deps-deb

all: build

deps-build:
	@$(ENSURE) $(PKGS_BUILD)

deps-test:
	@$(ENSURE) $(PKGS_TEST)

deps-deb:
	@$(ENSURE) $(PKGS_DEB)

deps-bench:
	@$(ENSURE) $(PKGS_BENCH)

deps-fuzz:
	@$(ENSURE) $(PKGS_FUZZ)

# The native build: the daemon, the hosted companions and every test.
build: deps-build
	cmake --preset native -DTAV_WERROR=$(WERROR)
	cmake --build build/native -j$(JOBS)

# The system's main job on the simulated board: the daemon relays every
# card's traffic to the reference server, which reads the cards' identities
# and runs their authentication.
demo: build
	tools/demo.sh --build-dir build/native --slots $(SLOTS)

# Every test: native (unit, process-level and end-to-end), the unit tests
# under ASan/UBSan, and the unit tests cross-built for 32-bit ARM and for
# big-endian PowerPC, run under qemu.
test: deps-test
	$(MAKE) test-native test-asan test-arm test-ppc

# One preset each: configure, build, run its tests. The sanitizer build
# runs the unit tests only (its tree has no tools for the process tests).
test-native test-asan test-arm test-ppc: test-%:
	cmake --preset $* -DTAV_WERROR=$(WERROR)
	cmake --build build/$* -j$(JOBS)
	cd build/$* && $(TEST_ENV_$*) $(CTEST) $(CTEST_ARGS_$*)

TEST_ENV_asan := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
CTEST_ARGS_asan := -LE proc

# Speed and memory figures, quiet and under a CPU hog on every core; never
# part of the tests. BENCH_MINUTES sets the long run (memory after it).
BENCH_MINUTES ?= 10
bench: build deps-bench
	bench/run build/native $(BENCH_MINUTES)

# Every fuzz harness as a libFuzzer program under ASan/UBSan, FUZZ_SECONDS
# each, in a network namespace of its own where one can be made (a channel
# that changes its port binds the daemon's fixed ports). New inputs go to
# build/fuzz/corpus/<harness>, findings to build/fuzz/artifacts/.
# FUZZ=cli_tcp builds and runs that one harness (fuzz/fuzz_cli_tcp.cc).
FUZZ_SECONDS ?= 60
FUZZ ?=
fuzz: deps-fuzz
	cmake --preset fuzz
	cmake --build build/fuzz -j$(JOBS) $(if $(FUZZ),--target fuzz_$(FUZZ))
	@mkdir -p build/fuzz/artifacts; \
	ns=$$(cmake/netns-run true 2>/dev/null && echo cmake/netns-run); \
	for h in $(if $(FUZZ),build/fuzz/bin/fuzz_$(FUZZ),build/fuzz/bin/fuzz_*); do \
	  n=$${h##*/fuzz_}; mkdir -p build/fuzz/corpus/$$n; echo "== $$n"; \
	  $$ns $$h -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/$$n- build/fuzz/corpus/$$n fuzz/corpus/$$n || exit 1; \
	done

PREFIX ?= /usr/local
install: build
	cmake --install build/native --prefix $(PREFIX)

# Debian packages in build/deb: tav-sim and tav-sim-tools for this machine,
# and tav-sim for armhf from the (static) ARM cross build.
deb: deps-deb build
	cmake --preset arm -DTAV_WERROR=$(WERROR)
	cmake --build build/arm -j$(JOBS) --target deb_inputs
	cd build/native && cpack -B $(CURDIR)/build/deb
	cd build/arm && cpack -B $(CURDIR)/build/deb
	@ls build/deb/*.deb

clean:
	rm -rf build demo-work
