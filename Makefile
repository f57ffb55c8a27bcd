# Set-up commands for a fresh Debian machine:
#   make run    install what is missing, build, start the server
#   make test   install what is missing, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/data/
RESOURCE_DIR ?= $(CURDIR)/resources/

.PHONY: deps configure build test race asan asan-build stress check run clean

deps:
	bash scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, built once with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking on), then the tests that exercise threads again under
# ThreadSanitizer. Any sanitizer report fails the test that made it; the
# servers and tools the whole-program tests start are the instrumented ones
# and get the same settings.
test: deps
	$(MAKE) asan
	$(MAKE) race

# The sanitizer settings of every test run (scripts/sanitizer-env.sh runs a
# command with them).
SANITIZER_ENV = $(CURDIR)/scripts/sanitizer-env.sh

# Tests that exercise threads, built and run again under ThreadSanitizer.
race:
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DTL_SANITIZE=thread
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target race_tests
	cd $(BUILD_DIR)-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -L race --no-tests=ignore

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: asan-build
	cd $(BUILD_DIR)-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

asan-build:
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DTL_SANITIZE=address,undefined
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)

# A developer's tool, not a stage of `make test`: the AddressSanitizer suite
# for ROUNDS rounds on a machine made busy on purpose (scripts/stress-tests.sh);
# prints the tests that failed. `taskset -c 0,1 make stress` tries two cores.
ROUNDS ?= 3
stress: asan-build
	bash scripts/stress-tests.sh $(BUILD_DIR)-asan $(ROUNDS)

# The whole suite, plain.
check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Started in the binary folder, so the server finds lattisign beside it.
run: deps
	$(MAKE) build
	cd $(BUILD_DIR)/bin && TL_DB_PATH=$(DATA_DIR) TL_RESOURCE_PATH=$(RESOURCE_DIR) ./tessellock

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
