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

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then again under
# ThreadSanitizer. tests/lsan.supp and tests/tsan.supp name what the sanitizers pass over
# inside system libraries, each entry with its reason.
# Qt, FluidSynth and the other system libraries are not built with TSan: their threads hand
# memory over under locks TSan cannot see (futexes), so TSan looks only at accesses made from
# our code (ignore_noninstrumented_modules).
# The JACK tests are left out of the TSan run (they run under ASan): libjack cancels its
# own client threads inside calls that TSan intercepts, and TSan, ignoring that library, then
# ends the process ("thread finished with ignores enabled"); watching it instead, TSan
# reports every port buffer that the JACK server, another process, hands from one client to
# the next.
TSAN_LEFT_OUT = ^(mpu401_(jack_sink|synth_jack|synth_jack_connect|midi_in_jack|output_set_jack)|ui_outputs_dialog)_test$$
test-sanitizers: setup
	cmake -S . -B build-asan -G Ninja -DTARNELIO_SANITIZE=address,undefined -DTARNELIO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE nosan
	cmake -S . -B build-tsan -G Ninja -DTARNELIO_SANITIZE=thread -DTARNELIO_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -j $(JOBS) -LE nosan -E '$(TSAN_LEFT_OUT)'

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz

# Three libFuzzer targets (clang, ASan + UBSan), run side by side for FUZZ_SECONDS each:
# fuzz_midi_merge takes the file path alone (header check, track loading, decoding and the
# merge, the queue recording what is queued) at thousands of inputs a second; fuzz_midi_file
# plays each input through the output thread and the software MPU-401; fuzz_lyrics reads the
# words of each input, decodes and splits them. All are seeded with
# fuzz/corpus and with every file the reader, decoder and player tests build (written to
# build-fuzz/seeds by a run of those tests). An input of fuzz_midi_file that reaches its cap of
# 10^6 device requests takes about 10 s under the sanitizers, and the harness itself reports
# one that has not ended 10 s after its cap, so libFuzzer's own timeout there only catches
# hangs that make no requests.
FUZZ_SECONDS ?= 60
FUZZ_SEED_TESTS ?= midi_(reader|decoder|player|held_notes)_test
# The public test files seed them too where they are (read in place, never copied).
FUZZ_PUBLIC_FILES := $(wildcard ../shared/testdata/test-midi-files)
fuzz: build
	rm -rf build-fuzz/seeds && mkdir -p build-fuzz/seeds build-fuzz/corpus build-fuzz/corpus-merge build-fuzz/corpus-lyrics
	cd $(BUILD) && TARNELIO_FUZZ_SEEDS=$(CURDIR)/build-fuzz/seeds ctest -R '$(FUZZ_SEED_TESTS)' -j $(JOBS) --output-on-failure
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNELIO_FUZZ=ON -DTARNELIO_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzz_midi_file fuzz_midi_merge fuzz_lyrics
	./build-fuzz/fuzz/fuzz_midi_merge -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=4096 \
	    -artifact_prefix=build-fuzz/merge- build-fuzz/corpus-merge fuzz/corpus build-fuzz/seeds $(FUZZ_PUBLIC_FILES) \
	    > build-fuzz/merge.log 2>&1 & merge=$$!; \
	./build-fuzz/fuzz/fuzz_lyrics -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=4096 \
	    -artifact_prefix=build-fuzz/lyrics- build-fuzz/corpus-lyrics fuzz/corpus build-fuzz/seeds \
	    > build-fuzz/lyrics.log 2>&1 & lyrics=$$!; \
	./build-fuzz/fuzz/fuzz_midi_file -max_total_time=$(FUZZ_SECONDS) -timeout=60 -max_len=4096 \
	    -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus build-fuzz/seeds $(FUZZ_PUBLIC_FILES); file=$$?; \
	wait $$merge; merged=$$?; tail -n 3 build-fuzz/merge.log; \
	test $$merged -eq 0 || echo "fuzz_midi_merge failed: build-fuzz/merge.log"; \
	wait $$lyrics; words=$$?; tail -n 3 build-fuzz/lyrics.log; \
	test $$words -eq 0 || echo "fuzz_lyrics failed: build-fuzz/lyrics.log"; \
	test $$file -eq 0 && test $$merged -eq 0 && test $$words -eq 0
