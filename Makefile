# The two set-up commands: `make run` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# Compiles at once, fewer where memory is short.
BUILD_JOBS ?= $(shell scripts/build-jobs)
CMAKE_FLAGS ?=

.PHONY: deps build run test unit-asan fuzz-smoke bench clean

# The test servers start under their own system users, which only root can
# do: refuse at once, before installing or building anything.
ifneq ($(filter test,$(MAKECMDGOALS)),)
ifneq ($(shell id -u),0)
$(error make test must run as root: its test servers start under their own system users)
endif
endif

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(BUILD_JOBS)

# The window where a display exists, else serve mode (the address goes to stderr).
run: build
	@exec $(BUILD)/app/zorvantis

# Unit tests, peer tests against servers started for this run, then all of
# them again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# engines' tests under ThreadSanitizer, and a short run of each fuzz target.
test: build
	@scripts/run-tests $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(JOBS) $(TSAN_BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
