# Entry points for a fresh Debian 12 machine, run as root:
#   make demo    every tool against our stand-in partners
#   make check   build and run the whole test suite, normally and under sanitizers
# Each target installs the Debian packages it needs when they are missing.

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
CMAKE_ARGS ?=

CHECK_PKGS = cmake make g++ git libgtest-dev libgmock-dev libbenchmark-dev \
             libsensors-dev lm-sensors apache2 procps iproute2 util-linux python3 \
             scdoc groff-base
FUZZ_PKGS  = clang libclang-rt-14-dev

.PHONY: all deps build build-asan check check-normal check-asan demo bench fuzz package clean

all: build

deps:
	@missing=$$(for p in $(CHECK_PKGS); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DSPORN_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DSPORN_WERROR=ON -DSPORN_SANITIZE=ON -DSPORN_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN) -j $(JOBS)

check-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

check-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

check: check-normal check-asan

demo: build
	bash demo/demo.sh $(CURDIR)/$(BUILD)/bin

bench: build
	bash bench/run.sh $(CURDIR)/$(BUILD)/bin

clean:
	rm -rf $(BUILD) $(ASAN) build-fuzz build32
