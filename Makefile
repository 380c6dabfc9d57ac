# Top-level entry points; see README.md. Plain `make` builds the program.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: program deps configure build test demo bench clean check-asan check-tsan check-debug

# The program alone: build/bin/server and its `quillspar` link.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target server_main

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything: the program, every test and benchmark.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: program
	./scripts/demo.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

# Checking builds (CMakePresets.json): each in its own folder, the whole
# suite under AddressSanitizer with UndefinedBehaviorSanitizer, or under
# ThreadSanitizer. Suppressions for uninstrumented libraries are in
# scripts/sanitizers/, each with its reason. Their test presets set
# QS_TEST_TIME_SCALE and QS_TEST_MEMORY_SCALE, by which the tests stretch
# their deadlines and memory bounds (tests/common/checking_build.hpp).
check-asan: deps
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan -j $(JOBS)
	ctest --preset asan-ubsan -j $(JOBS)

check-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

check-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

clean:
	rm -rf $(BUILD) build-debug build-asan build-tsan
