# Front door: make run / make test / make bench / make fuzz.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run run-desktop test test-sanitize check-layers bench fuzz clean install package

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

# The tray app with its own coordinator, on this desktop; state in ./var/desktop.
run-desktop: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS) ostrel-pair
	@scripts/run-desktop

# Builds the installed programs only, then installs them and the units under PREFIX
# (/usr/local); DESTDIR=<folder> stages the install there, without root.
PREFIX ?= /usr/local
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarn_install_programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package $(BUILD_DIR)/ostrel_<version>_<arch>.deb (prefix /usr).
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarn_install_programs
	cd $(BUILD_DIR) && cpack -G DEB

# Includes point down the layers only; see scripts/check-layers.
check-layers:
	@scripts/check-layers

test: check-layers build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-sanitize

# The agent's and the coordinator's unit tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own: any report fails the run. Only the two
# test binaries and what they link are built.
SAN_BUILD_DIR ?= build-asan
SAN_TESTS = agent_tests server_tests

# Unoptimised: reports stay exact, and the build takes about two thirds of its CPU time at -O1
# (the Asio and Beast coroutine files half or less), which outweighs tests running 20 s longer.
# No browser client: these tests never load it.
$(SAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DTARN_SANITIZE=ON -DTARN_BUILD_BENCH=OFF -DTARN_WEB_DIR= \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" $(CMAKE_FLAGS)

test-sanitize: $(SAN_BUILD_DIR)/build.ninja
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS) --target $(SAN_TESTS)
	cd $(SAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -R '^(agent_tests|server_tests)$$'

bench: build
	@scripts/bench $(BUILD_DIR)

# libFuzzer targets built with clang in their own directory, FUZZ_SECONDS (60) each.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR) build-fuzz
