# Front door. Every target installs missing Debian packages first (idempotent).
JOBS ?= $(shell nproc)
PORT ?= 7165
# `make install PREFIX=/usr/local DESTDIR=/tmp/stage`: DESTDIR stages the tree for packaging.
PREFIX ?= /usr/local
DESTDIR ?=
BUILD_RELEASE := build/release
BUILD_ASAN := build/asan
BUILD_TSAN := build/tsan
BUILD_FUZZ := build/fuzz

.PHONY: deps build build-asan build-tsan build-fuzz build-e2e test test-unit test-asan test-tsan run demo install deb clean bench

deps:
	@scripts/install-deps

$(BUILD_RELEASE)/build.ninja: | deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(BUILD_ASAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=OFF

# libFuzzer needs clang; ASan+UBSan watch every input.
$(BUILD_FUZZ)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_SANITIZE=ON -DKV_BENCH=OFF

$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BENCH=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_tests

# Only the fuzz targets (and what they link): the tree's tests run elsewhere.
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
