# Thin front door: the real build is CMake; these targets install what is
# missing, configure, build and run.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo bench lint clean

all: build

deps:
	@tools/deps.sh

# Extra configure options, e.g. CMAKE_ARGS=-DVOSTREL_WERROR=ON (CI).
CMAKE_ARGS ?=

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demonstration serves its dashboard until Ctrl-C; DEMO_ARGS="--seconds 60" bounds it.
DEMO_ARGS ?=

demo: build
	tools/demo.sh $(BUILD) $(DEMO_ARGS)

bench: build
	bench/run.sh $(BUILD)

lint: $(BUILD)/build.ninja
	tools/lint.sh $(BUILD)

clean:
	rm -rf $(BUILD)
