# The two commands of the README: `make run` and `make test`. Both install what is missing
# first (scripts/setup), then configure and build with CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test test-sanitizers fuzz clean

setup:
	./scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# thread-heavy tests (label "threads") under ThreadSanitizer.
test-sanitizers: setup
	cmake -S . -B build-asan -G Ninja -DTARNELIO_SANITIZE=address,undefined -DTARNELIO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE nosan
	cmake -S . -B build-tsan -G Ninja -DTARNELIO_SANITIZE=thread -DTARNELIO_BENCH=OFF
	cd build-tsan && cmake --build . -j $(JOBS) --target $$(ctest -N -L threads | awk '/Test +#/ {print $$3}')
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz

# libFuzzer run over the file reader, player and output path (clang, ASan + UBSan). An input
# that reaches the harness's cap of 10^6 device requests takes about 10 s under the
# sanitizers, and the harness itself reports one that has not ended 10 s after its cap, so
# libFuzzer's own timeout only catches hangs that make no requests.
FUZZ_SECONDS ?= 60
fuzz: setup
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNELIO_FUZZ=ON -DTARNELIO_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzz_midi_file
	mkdir -p build-fuzz/corpus
	./build-fuzz/fuzz/fuzz_midi_file -max_total_time=$(FUZZ_SECONDS) -timeout=60 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus
