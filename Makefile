# Thin wrapper over CMake. `make demo` and `make test` install what is
# missing, configure, build and run.
BUILD ?= build
CMAKEFLAGS ?=
JOBS ?= $(shell nproc)
# `make install PREFIX=/usr/local DESTDIR=/tmp/root`
PREFIX ?= /usr/local
DESTDIR ?=
# The Debian package is built on its own, without the tests, with the
# distribution's hardening flags.
DEB_BUILD ?= $(BUILD)-deb
buildflag = $(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1) 2>/dev/null)
DEB_CXXFLAGS = $(call buildflag,CPPFLAGS) $(call buildflag,CXXFLAGS)
DEB_LDFLAGS = $(call buildflag,LDFLAGS)
# `make fuzz FUZZ_SECONDS=60`: the fuzz targets, built by clang in a build
# directory of their own, each run that long.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all setup configure build test demo bench fuzz install deb clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(CMAKEFLAGS) $(TESTING)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tests are built only when asked for (apart from CMAKEFLAGS, which the
# command line may set).
test: TESTING = -DBUILD_TESTING=ON
test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

demo: build
	scripts/demo.sh $(BUILD)

# The benchmarks' own programs need the test kit, so the tests' build.
bench: TESTING = -DBUILD_TESTING=ON
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target bench_programs
	bench/run.sh $(BUILD)

fuzz:
	@scripts/setup.sh --fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: setup
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$(DEB_CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(DEB_LDFLAGS)" $(CMAKEFLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(DEB_BUILD)
