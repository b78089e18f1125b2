# Front door. Every target installs missing Debian packages first (idempotent).
JOBS ?= $(shell nproc)
PORT ?= 7165
BUILD_RELEASE := build/release
BUILD_ASAN := build/asan
BUILD_TSAN := build/tsan

.PHONY: deps build build-asan build-tsan test test-unit test-asan test-tsan run demo clean bench

deps:
	@scripts/install-deps

$(BUILD_RELEASE)/build.ninja: | deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(BUILD_ASAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=OFF

$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BENCH=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_tests

# Every test: release build (unit, kernel-program and end-to-end tests), the unit
# tests again under ASan+UBSan, and the concurrency tests under TSan.
test: build build-asan build-tsan
	scripts/run-tests

test-unit: build
	cd $(BUILD_RELEASE) && ctest -L unit --output-on-failure -j $(JOBS)

run: build
	$(BUILD_RELEASE)/kestrova $(PORT)

demo: build
	scripts/demo

bench: build
	bench/run-all

clean:
	rm -rf build
