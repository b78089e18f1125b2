# Front door. Every target installs missing Debian packages first (idempotent).
JOBS ?= $(shell nproc)
PORT ?= 7165
# `make install PREFIX=/usr/local DESTDIR=/tmp/stage`: DESTDIR stages the tree for packaging.
PREFIX ?= /usr/local
DESTDIR ?=
BUILD_RELEASE := build/release
BUILD_ASAN := build/asan
BUILD_TSAN := build/tsan
# The fuzz targets are built in the ASan+UBSan tree (see below).
BUILD_FUZZ := $(BUILD_ASAN)
# Compiles go through ccache when it is installed: a second run, another tree or another
# checkout with the same flags takes the objects from the cache. Expanded when a rule
# runs, after `deps`.
CCACHE = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths below the checkout are hashed relative to it, so a clone in another folder
# finds the objects of this one (trees without debug information; with it, the
# build folder is part of what is compiled in).
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps build build-asan build-tsan build-fuzz build-e2e test test-unit test-asan test-tsan run demo install deb clean bench

deps:
	@scripts/install-deps

$(BUILD_RELEASE)/build.ninja: | deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CCACHE)

# One tree for everything that runs under ASan+UBSan: the unit and kernel-program
# tests and the libFuzzer targets. libFuzzer needs clang, and every object carries its
# coverage hooks (-fsanitize=fuzzer-no-link; the sanitizer runtime answers them in the
# test binaries), so the libraries are compiled once for both instead of in two trees.
# The code under test at -O1 with assertions on: the fuzz targets run several times
# faster than at -O0, and both the tests and the fuzz inputs still stop at a failed
# assertion. The tests' own sources at -O0, which halves their compile time. A tree
# made by an older Makefile with gcc is not converted: remove build/asan to get this one.
$(BUILD_ASAN)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_ASAN) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKV_TEST_COMPILE_OPTIONS=-O0 \
	  -DKV_SANITIZE=ON -DKV_FUZZ=ON -DKV_BENCH=OFF

# The same levels under ThreadSanitizer: the code under test at -O1 with assertions on,
# the tests' own sources at -O0.
$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKV_TEST_COMPILE_OPTIONS=-O0 \
	  -DKV_TSAN=ON -DKV_BENCH=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Only what the sanitizer pass runs: the unit and kernel-program tests.
build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target unit_tests

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_tests

# Only the fuzz targets (and what they link), in the ASan+UBSan tree.
build-fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

# Every test: the unit and kernel-program tests under ASan+UBSan, the concurrency
# tests under TSan, the end-to-end tests and a brief run of every benchmark on the
# release binaries (what an operator runs), and each fuzz target for about 45 s on its
# seed corpus (KV_FUZZ_SECONDS changes that), and the Debian package built
# (scripts/build-deb, as `make deb`) and checked on this machine (scripts/check-deb:
# install, configure, run, remove, purge) as one more suite, so a packaging fault is
# reported beside the others instead of stopping them. The release tree builds only
# what those use; `make build` builds all of it.
build-e2e: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target e2e_tests bench_smoke release_tests

test: build-asan build-tsan build-e2e build-fuzz
	scripts/run-tests

test-unit: build
	cd $(BUILD_RELEASE) && ctest -L unit --output-on-failure -j $(JOBS)

run: build
	$(BUILD_RELEASE)/kestrova $(PORT)

# Only the two programs the demo runs, not every test and benchmark of the tree.
demo: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target kestrova sttp-sim
	scripts/demo

# Builds what is installed (see the install rules in CMakeLists.txt) and installs it.
install: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target kestrova kestrova-replay
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_RELEASE) --prefix "$(PREFIX)"

# The Debian package kestrova_<version>_<arch>.deb, here at the top of the tree: the
# monitor, kestrova-replay, the service and its configuration (scripts/build-deb).
deb: deps
	scripts/build-deb

bench: build
	bench/run-all

clean:
	rm -rf build kestrova_*.deb
