# Front door: make run / make test / make bench / make fuzz.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test check-layers bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: bootstrap $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs `make run` starts; it builds only these, not the tests and benchmarks.
RUN_TARGETS = tarnwick-server TarnwickMacAgent PermitBroker

# Runs the coordinator on 127.0.0.1:8080 and a headless agent connected to it, state in ./var.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run-system

# Includes point down the layers only; see scripts/check-layers.
check-layers:
	@scripts/check-layers

test: check-layers build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/bench $(BUILD_DIR)

# libFuzzer targets built with clang in their own directory, FUZZ_SECONDS (60) each.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	rm -rf $(BUILD_DIR) build-fuzz
