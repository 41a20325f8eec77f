# Brindlemoor: the two commands a new user needs are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run test bench screenshot clean

all: build

deps:
	@sh tools/deps/install.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program, its resources and the tools users run: none of the test programs.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target program
	$(BUILD)/src/app/brindlemoor

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# The README's picture of the window on the test signal, drawn headless.
screenshot: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tests_app
	SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=disk BM_README_SHOT=$(CURDIR)/docs/screenshot.png \
		$(BUILD)/tests/app/tests_app --gtest_filter=WindowRender.ReadmeScreenshot

clean:
	rm -rf $(BUILD)
