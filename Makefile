# The two everyday commands: `make run` and `make test`. Everything else is
# here for CI and for working on one build at a time.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all run test test-paths test-baseline build deps test32 build32 asan asan32 valgrind32 tsan fuzz fuzz32 format format-check clean bench interop test-windows web test-web web-times

all: build

deps:
	@./scripts/deps.sh base quant formats python

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# Builds everything, then runs the tool's main job on the bundled samples.
run: build
	./scripts/run-samples.sh build

# Builds and passes every test of the native build.
test: build
	@./scripts/deps.sh formatpeers
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The codec's differential tests on every path this processor runs, naming
# the paths it lacks (after `make test`, which builds them).
test-paths:
	build/tests/qxpcx_tests --gtest_filter='Differential.*' --gtest_brief=1

# The module's suite with the codec built for its baseline path alone (no
# SSSE3 kernels), so that path runs as the module's only one.
test-baseline: deps
	cmake -S . -B build-baseline -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQXPCX_BASELINE_ONLY=ON -DQXPCX_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-baseline -j $(JOBS) --target qxpcx_tests
	build-baseline/tests/qxpcx_tests --gtest_brief=1

# The same suite built for 32-bit x86, where the host records have their
# exact byte layout.
build32:
	@./scripts/deps.sh base quant formats m32 m32host
	cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 $(CMAKE_FLAGS) >/dev/null
	cmake --build build-m32 -j $(JOBS)

test32: build32
	ctest --test-dir build-m32 --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# stopping at the first report, in 64-bit and in 32-bit builds.
SAN_FLAGS = -DQXPCX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
asan: deps
	cmake -S . -B build-asan $(SAN_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

asan32:
	@./scripts/deps.sh base m32
	cmake -S . -B build-asan-m32 $(SAN_FLAGS) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan-m32 -j $(JOBS)
	ctest --test-dir build-asan-m32 --output-on-failure -j $(JOBS)

# The 32-bit suite under valgrind's memcheck: every error and every leak fails.
valgrind32: build32
	@./scripts/deps.sh valgrind32
	./scripts/valgrind-suite.sh build-m32

# The many-thread test under ThreadSanitizer, through the built module and
# the stand-in kernel (the other tests run on one thread), then the tool's
# commands on several threads (scripts/tsan-tool.sh).
tsan: deps
	cmake -S . -B build-tsan -DQXPCX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target qxpcx_real_tests qxpcx
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/qxpcx_real_tests --gtest_brief=1 --gtest_filter='Concurrency*'
	./scripts/tsan-tool.sh build-tsan

# libFuzzer targets (clang, ASan and UBSan), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 20
FUZZ_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQXPCX_FUZZ=ON -DQXPCX_TESTS=OFF \
	-DQXPCX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
fuzz:
	@./scripts/deps.sh base clang
	cmake -S . -B build-fuzz $(FUZZ_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target qxpcx_fuzz
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

fuzz32:
	@./scripts/deps.sh base m32 clang
	cmake -S . -B build-fuzz-m32 $(FUZZ_FLAGS) -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz-m32 -j $(JOBS) --target qxpcx_fuzz
	./scripts/fuzz.sh build-fuzz-m32 $(FUZZ_SECONDS)

# Builds the benchmark with libavcodec as its peer and runs it (minutes; the
# pages take about 400 MB of memory and of the temporary folder).
bench:
	@./scripts/deps.sh base bench
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS) --target qxpcx_bench
	./build/bench/qxpcx_bench $(BENCH_FLAGS)

# Files written here read by ImageMagick, GraphicsMagick, Pillow, ffmpeg and
# netpbm, and theirs loaded here (tests/interop; under a minute).
interop: build
	@./scripts/deps.sh peers
	tests/interop/interop.py build

# The 32-bit Windows DLLs, their export and import tables, and the suite
# under wine.
test-windows:
	./scripts/ci-windows.sh

# The module, the stand-in kernel and the host conversions built for
# WebAssembly, with the page around them in build-web/site/ (open its
# index.html in a browser, or serve the folder from any static server).
# Debian's emcc needs Debian's node modules whatever node is first on PATH.
EMENV = NODE_PATH=/usr/share/nodejs
web:
	@./scripts/deps.sh web
	$(EMENV) emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	$(EMENV) cmake --build build-web -j $(JOBS)

# The page in headless Chromium against the native tool (web/test/).
test-web: build web
	cd web/test && npm ci --no-audit --no-fund --loglevel=error
	node --test --test-reporter=spec web/test/browser.test.mjs

# The time to decode the benchmark's 8000 x 6000 pages in Chromium and
# natively, side by side (a minute; about 700 MB of memory).
web-times: web
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS) --target qxpcx_decode_times
	cd web/test && npm ci --no-audit --no-fund --loglevel=error
	node web/test/decode-times.mjs $(REPEATS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

# Fails when a tracked source file differs from what clang-format makes of it.
format-check:
	@./scripts/deps.sh base
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf build build-m32 build-*
