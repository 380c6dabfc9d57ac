# Top-level entry points; see README.md. Plain `make` builds the program.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: program deps configure build test demo bench clean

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

clean:
	rm -rf $(BUILD)
