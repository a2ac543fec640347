# The two everyday commands: `make run` and `make test`. Everything else is
# here for CI and for working on one build at a time.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all run test build deps test32 build32 asan asan32 format clean

all: build

deps:
	@./scripts/deps.sh base

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# Builds everything, then runs the tool's main job on the bundled samples.
run: build
	./scripts/run-samples.sh build

# Builds and passes every test of the native build.
test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The same suite built for 32-bit x86, where the host records have their
# exact byte layout.
build32:
	@./scripts/deps.sh base m32
	cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 $(CMAKE_FLAGS) >/dev/null
	cmake --build build-m32 -j $(JOBS)

test32: build32
	ctest --test-dir build-m32 --output-on-failure -j $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-m32 build-*
