# Set-up commands for a fresh Debian machine:
#   make run    install what is missing, build, start the server
#   make test   install what is missing, build, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/data/
RESOURCE_DIR ?= $(CURDIR)/resources/

.PHONY: deps configure build test race asan run clean

deps:
	bash scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) race

# Tests that exercise threads, built and run again under ThreadSanitizer.
race:
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DTL_SANITIZE=thread
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target race_tests
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600 -L race --no-tests=ignore

# The whole suite built and run again under AddressSanitizer and
# UndefinedBehaviorSanitizer, with leak checking on: any report fails the test
# that made it. The server the whole-program tests start is the instrumented
# one too. Not part of `make test`: its cold build alone takes longer on two
# cores than the whole test run may.
ASAN_ENV = ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" \
	LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0" \
	UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
asan:
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DTL_SANITIZE=address,undefined
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# Started in the binary folder, so the server finds lattisign beside it.
run: deps
	$(MAKE) build
	cd $(BUILD_DIR)/bin && TL_DB_PATH=$(DATA_DIR) TL_RESOURCE_PATH=$(RESOURCE_DIR) ./tessellock

clean:
	rm -rf $(BUILD_DIR)
