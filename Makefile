# Entry points for a fresh Debian 12 machine, run as root:
#   make demo    every tool against our stand-in partners
#   make check   build and run the whole test suite, normally and under sanitizers
#   make check32 build the whole suite for 32-bit Intel (cross-compiled) and run its tests
#   make package   Debian packages of the four families in out/ (amd64), by dpkg-buildpackage, checked by lintian
#   make package32 the same for i386 in out32/, cross-built
#   make package-check, package32-check   Debian's QA tools and our package tests on them (long)
#   make fuzz    run each libFuzzer target for FUZZ_SECONDS (default 60) on a copy of its corpus
#   make audit-precision   sporn-audit on a standard Debian 12 install and a lived-in server (long)
# Each target installs the Debian packages it needs when they are missing.

JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
BUILD32   ?= build32
PKGBUILD  ?= build-pkg
PKGBUILD32 ?= build-pkg32
SHIPBUILD ?= build-ship
SHIPBUILD32 ?= build-ship32
FUZZBUILD ?= build-fuzz
PRECISIONBUILD ?= build-precision
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=

CHECK_PKGS = cmake make g++ git libgtest-dev libgmock-dev \
             libsensors-dev lm-sensors apache2 procps iproute2 util-linux python3 \
             scdoc groff-base man-db dpkg-dev file rrdtool
FUZZ_PKGS  = clang libclang-rt-14-dev
# The package tests install the packages in chroots of Debian 12 trees that debootstrap makes.
SHIP_PKGS  = lintian systemd adduser binutils debootstrap
CHECK_PKGS += systemd binutils
# dpkg-buildpackage and the source package's Build-Depends; the cross build's.
PACKAGE_PKGS = git dpkg-dev debhelper cmake g++ scdoc libsensors-dev libgtest-dev libgmock-dev lintian
PACKAGE32_PKGS = crossbuild-essential-i386 libsensors-dev:i386
# packaging/package-check.sh's tools; the ship tests' build needs the suite's.
PACKAGE_CHECK_PKGS = $(CHECK_PKGS) $(SHIP_PKGS) devscripts blhc piuparts autopkgtest
CHECK32_PKGS = crossbuild-essential-i386 libgtest-dev:i386 libgmock-dev:i386 libsensors-dev:i386
EMULATOR_PKGS = qemu-user
EMULATOR  =

.PHONY: all deps deps-postfix deps32 deps-emulator deps-fuzz deps-package deps-package32 deps-package-check package-check package32-check build build-asan check check-normal check-asan check32 demo bench audit-precision fuzz package package32 clean

all: build

deps: deps-postfix
	$(call install_missing,$(CHECK_PKGS))

# Postfix, the partner of kelvor's integration test, demo and benchmark, which
# start their own instance in private namespaces. It is installed with the
# answer "No configuration", so no system instance is set up; a policy-rc.d
# that denies service starts covers the installation when the machine has none.
POSTFIX_DEBCONF = postfix postfix/main_mailer_type select No configuration
deps-postfix:
	@if ! dpkg-query -W -f='$${Status}\n' postfix 2>/dev/null | grep -q '^install ok installed'; then \
	  echo "$(POSTFIX_DEBCONF)" | debconf-set-selections || exit 1; \
	  guard=; \
	  if [ ! -e /usr/sbin/policy-rc.d ]; then \
	    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && guard=1; \
	  fi; \
	  $(call apt_install,postfix); \
	  status=$$?; \
	  [ -z "$$guard" ] || rm -f /usr/sbin/policy-rc.d; \
	  exit $$status; \
	fi

# $(call apt_install,packages): shell text that installs the packages with apt-get,
# the one place where this Makefile installs anything. packaging/apt-update
# tries "apt-get update" again while a mirror is in the middle of a sync and
# then lets the install go ahead with the package lists there are; only a failed
# install stops the target, with apt-get's own message. Both wait for another
# apt or dpkg that holds the lock, up to APT_LOCK_WAIT seconds.
APT_UPDATE_TRIES ?= 4
APT_UPDATE_PAUSE ?= 20
APT_LOCK_WAIT ?= 600
export APT_UPDATE_TRIES APT_UPDATE_PAUSE APT_LOCK_WAIT
apt_install = echo "installing:" $(1); \
	  sh $(CURDIR)/packaging/apt-update; \
	  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$(APT_LOCK_WAIT) install -y -qq --no-install-recommends $(1)

# $(call install_missing,packages): installs those of the packages that are not installed.
define install_missing
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  $(call apt_install,$$missing); \
	fi
endef

# The i386 libraries come through Debian's multiarch.
deps32: deps
	@dpkg --print-foreign-architectures | grep -qx i386 || { echo "adding architecture i386"; dpkg --add-architecture i386; }
	$(call install_missing,$(CHECK32_PKGS))

deps-fuzz:
	$(call install_missing,$(FUZZ_PKGS))

build: deps
	cmake -S . -B $(BUILD) -DSPORN_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DSPORN_WERROR=ON -DSPORN_SANITIZE=ON -DSPORN_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN) -j $(JOBS)

# Tests without a timeout of their own (see tests/CMakeLists.txt) fail after
# the --timeout below, a few times their usual length in that build.
check-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 120

check-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 360

check: check-normal check-asan

# The 32-bit suite runs natively where this machine's kernel runs a 32-bit program,
# else under qemu-user's qemu-i386; EMULATOR=COMMAND forces the emulated way.
# The way taken is the build's SPORN_EMULATOR, and is kept in $(BUILD32)/way.
check32: deps32
	$(call i386_way,$(BUILD32))
	@if [ "$$(cat $(BUILD32)/way)" != natively ]; then $(MAKE) --no-print-directory deps-emulator; fi
	cmake -S . -B $(BUILD32) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake \
	  -DSPORN_WERROR=ON -DSPORN_BUILD_BENCH=OFF \
	  -DSPORN_EMULATOR="$$(sed -n 's/^emulated under //p' $(BUILD32)/way)" $(CMAKE_ARGS)
	cmake --build $(BUILD32) -j $(JOBS)
	@echo "== the 32-bit suite runs $$(cat $(BUILD32)/way)"
	cd $(BUILD32) && ctest --output-on-failure -j $(JOBS) --timeout 480

deps-emulator:
	$(call install_missing,$(EMULATOR_PKGS))

# $(call i386_way,dir): how this machine runs i386 programs, written to dir/way:
# "natively" where the kernel runs a tiny 32-bit program, else "emulated under
# /usr/bin/qemu-i386"; EMULATOR=COMMAND forces the emulated way.
define i386_way
	@mkdir -p $(1); emulator='$(EMULATOR)'; \
	if [ -z "$$emulator" ]; then \
	  printf 'int main(void) { return 0; }\n' > $(1)/probe32.c && \
	  i686-linux-gnu-gcc -o $(1)/probe32 $(1)/probe32.c || exit 1; \
	  $(1)/probe32 2>/dev/null || emulator=/usr/bin/qemu-i386; \
	fi; \
	if [ -n "$$emulator" ]; then echo "emulated under $$emulator"; else echo natively; fi > $(1)/way
endef

# $(call build_debs,work-dir,out-dir,dpkg-buildpackage arguments): the Debian
# packages built by dpkg-buildpackage from a copy of this tree (its tracked and
# new files) in work-dir, gathered with the build log into out-dir.
define build_debs
	rm -rf $(1) && mkdir -p $(1)/src
	sh packaging/tree-copy $(1)/src
	{ cd $(1)/src && dpkg-buildpackage -us -uc -b $(3); echo $$? >../status; } 2>&1 | tee $(1)/build.log
	@[ "$$(cat $(1)/status)" -eq 0 ] || { echo "dpkg-buildpackage failed"; exit 1; }
	rm -rf $(2) && mkdir -p $(2)
	mv $(1)/*.deb $(1)/*.changes $(1)/*.buildinfo $(2)/
	cp $(1)/build.log $(2)/sporn_$$(dpkg-parsechangelog -l debian/changelog -S Version)_$$(dpkg-deb -f $$(ls $(2)/*.deb | head -n 1) Architecture).build
	@for deb in $(2)/*.deb; do echo "== $$deb"; dpkg-deb -f $$deb Package Architecture Depends; done
endef

# dpkg-buildpackage builds on JOBS processors unless DEB_BUILD_OPTIONS says otherwise.
DEB_BUILD_OPTIONS ?= parallel=$(JOBS)
export DEB_BUILD_OPTIONS

# make package ends with lintian's verdict; package-check runs lintian once, among its checks.
package: deps-package
	$(call build_debs,$(PKGBUILD),out)
	@sh packaging/lintian-summary.sh out

# A cross build: the i386 programs are not run while building.
PACKAGE32_ARGS = -a i386 -Pcross,nocheck

package32: deps-package32
	$(call build_debs,$(PKGBUILD32),out32,$(PACKAGE32_ARGS))
	@sh packaging/lintian-summary.sh out32

deps-package:
	$(call install_missing,$(PACKAGE_PKGS))

# Debian's checks of the packages (packaging/package-check.sh: lintian,
# hardening-check, blhc, a second build compared byte for byte, piuparts and
# autopkgtest in Debian 12 chroots), then our own package tests, which cover
# what those don't (tests/ship). Long: two package builds and two chroots.
package-check: deps-package-check
	$(call build_debs,$(PKGBUILD),out)
	sh packaging/package-check.sh out $(PKGBUILD)-again
	cmake -S . -B $(SHIPBUILD) -DSPORN_WERROR=ON -DSPORN_BUILD_BENCH=OFF -DSPORN_TEST_LABELS=ship \
	  -DSPORN_PACKAGE_DIR=$(CURDIR)/out $(CMAKE_ARGS)
	cmake --build $(SHIPBUILD) -j $(JOBS)
	cd $(SHIPBUILD) && ctest --output-on-failure -L ship --timeout 600

# The same for the i386 packages; their programs run under qemu-user where
# the kernel cannot run them. The ship tests build like check32's suite.
package32-check: deps-package32 deps-package-check deps32
	$(call build_debs,$(PKGBUILD32),out32,$(PACKAGE32_ARGS))
	@$(MAKE) --no-print-directory deps-emulator EMULATOR_PKGS="qemu-user qemu-user-static"
	$(call i386_way,$(SHIPBUILD32))
	SPORN_I386_WAY="$$(cat $(SHIPBUILD32)/way)" sh packaging/package-check.sh out32 $(PKGBUILD32)-again $(PACKAGE32_ARGS)
	@# GNUInstallDirs leaves the multiarch folder out of a cross build's libdir; debhelper sets it.
	cmake -S . -B $(SHIPBUILD32) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake \
	  -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu \
	  -DSPORN_WERROR=ON -DSPORN_BUILD_BENCH=OFF -DSPORN_TEST_LABELS=ship -DSPORN_PACKAGE_DIR=$(CURDIR)/out32 \
	  -DSPORN_EMULATOR="$$(sed -n 's/^emulated under //p' $(SHIPBUILD32)/way)" $(CMAKE_ARGS)
	cmake --build $(SHIPBUILD32) -j $(JOBS)
	cd $(SHIPBUILD32) && ctest --output-on-failure -L ship --timeout 600

deps-package-check: deps-package
	$(call install_missing,$(PACKAGE_CHECK_PKGS))

deps-package32: deps-package
	@dpkg --print-foreign-architectures | grep -qx i386 || { echo "adding architecture i386"; dpkg --add-architecture i386; }
	$(call install_missing,$(PACKAGE32_PKGS))

# Every libFuzzer target runs for FUZZ_SECONDS on a scratch copy of its corpus;
# findings are kept in $(FUZZBUILD)/artifacts/.
fuzz: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DSPORN_FUZZ=ON -DSPORN_BUILD_TESTS=OFF \
	  -DSPORN_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZBUILD) -j $(JOBS)
	@mkdir -p $(FUZZBUILD)/artifacts; status=0; ran=0; \
	for target in $(FUZZBUILD)/bin/fuzz_*; do \
	  [ -x "$$target" ] || continue; \
	  name=$${target##*/fuzz_}; work=$$(mktemp -d); ran=$$((ran + 1)); \
	  if [ -d fuzz/corpus/$$name ]; then cp -R fuzz/corpus/$$name/. $$work/; fi; \
	  echo "== fuzz_$$name for $(FUZZ_SECONDS) s on $$(ls $$work | wc -l) inputs"; \
	  start=$$(date +%s); \
	  $$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZBUILD)/artifacts/$$name- $$work 2>$(FUZZBUILD)/artifacts/$$name.log \
	    || { status=1; echo "fuzz_$$name FOUND A FAULT:"; tail -n 40 $(FUZZBUILD)/artifacts/$$name.log; }; \
	  grep -E '^(stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' $(FUZZBUILD)/artifacts/$$name.log; \
	  echo "fuzz_$$name ran $$(( $$(date +%s) - start )) s"; \
	  rm -rf $$work; \
	done; \
	[ $$ran -gt 0 ] || { echo "no fuzz targets built"; exit 1; }; \
	exit $$status

demo: build
	bash demo/demo.sh $(CURDIR)/$(BUILD)/bin

# sporn-audit's precision on a standard Debian 12 install and a lived-in server
# that debootstrap and apt make once (long: the server tree is about a
# gigabyte), built to read this tree's knowledge files and filters.
audit-precision: deps
	$(call install_missing,debootstrap)
	cmake -S . -B $(PRECISIONBUILD) $(CMAKE_ARGS) -DSPORN_FILTER_DIR=$(CURDIR)/audit/filters -DSPORN_KNOWLEDGE_DIR=$(CURDIR)/audit/knowledge
	cmake --build $(PRECISIONBUILD) -j$(JOBS) --target sporn-audit
	bash tests/audit/precision_test.sh $(CURDIR)/$(PRECISIONBUILD)/bin/sporn-audit

bench: build
	bash bench/run.sh $(CURDIR)/$(BUILD)/bin

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZBUILD) $(BUILD32) $(PKGBUILD) $(PKGBUILD32) $(PKGBUILD)-again $(PKGBUILD32)-again \
	  $(SHIPBUILD) $(SHIPBUILD32) out out32
