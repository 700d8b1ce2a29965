# The two commands of a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler warnings become errors with WERROR=ON, as CI builds (.ci/run).
WERROR ?= OFF

.PHONY: setup configure build test test-loaded run bench clean

setup:
	@bash scripts/setup.sh

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DBRV_WERROR=$(WERROR) >/dev/null

build: setup configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The suite on a busy machine: eight CPU workers run beside it for as long as it takes. No test
# may depend on the scheduler's timing, so this passes as `make test` does.
test-loaded: build
	@stress-ng --cpu 8 --timeout 0 --quiet & pid=$$!; \
	  (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)); rc=$$?; \
	  kill $$pid; wait $$pid 2>/dev/null; exit $$rc

run: build
	@./$(BUILD_DIR)/brimvale explorer

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target all $$(cd bench && ls *_bench.cpp 2>/dev/null | sed 's/\.cpp$$//')
	@bash bench/run.sh $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR)
