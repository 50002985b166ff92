# Entry points. `make demo` and `make test` set up what is missing, build,
# install the module and run; both are safe to repeat.
PY ?= python3
JOBS ?= $(shell nproc)
BUILD := build/rel
CLANG_ENV := CC=clang-14 CXX=clang++-14

.PHONY: setup build install demo test test-cpp test-python run-cpp-tests run-python-tests \
  sanitize sanitize-build sanitize-run fuzz fuzz-build fuzz-run bench clean

setup:
	@bash scripts/setup.sh

# Builds the core, the C++ tests and the benchmarks in $(BUILD) and installs
# the abi3 module from the same tree. A plain `pip install .` builds the module
# alone; the defines below turn the tests and benchmarks on for this build.
FULL_BUILD := --config-settings=cmake.define.ZV_BUILD_TESTS=ON \
  --config-settings=cmake.define.ZV_BUILD_BENCH=ON
install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install --no-build-isolation -q $(FULL_BUILD) .

build: install

demo: install
	$(PY) examples/quickstart.py

# Many of the C++ tests spend much of their time waiting: on fsync, on a child
# process they kill, on the benchmarks' directory stores. One test per core
# leaves the cores a third idle; two per core keep them busy.
CTEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
test-cpp: install
	$(MAKE) --no-print-directory run-cpp-tests
run-cpp-tests:
	ctest --test-dir $(BUILD) --output-on-failure -j$(CTEST_JOBS)

test-python: install
	$(MAKE) --no-print-directory run-python-tests
run-python-tests:
	cd python/tests && $(PY) -m pytest -q -rs
	ZV_BENCH_SMOKE=1 $(PY) bench/python/thread_scaling.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/batch_search.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/dump_import.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/peers_records.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/main_road.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/scale.py --threads 0
	ZV_BENCH_SMOKE=1 $(PY) bench/python/scale_keyword.py
	ZV_BENCH_SMOKE=1 $(PY) bench/python/history.py

# ThreadSanitizer build of the concurrent structures' tests only. They are few
# a component and share no file-local names, so each suite compiles as one unit.
sanitize: sanitize-build
	$(MAKE) --no-print-directory sanitize-run
sanitize-build: setup
	$(CLANG_ENV) cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZV_SANITIZE=thread -DZV_BUILD_PYTHON=ON -DZV_BUILD_BENCH=OFF -DZV_TEST_UNITY_BATCH=0 >/dev/null
	cmake --build build/tsan --target zv_sanitize_tests -j$(JOBS)
sanitize-run:
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j$(JOBS)

# libFuzzer targets within one total wall-clock budget (FUZZ_SECONDS),
# spread over the targets and the cores.
FUZZ_SECONDS ?= 240
fuzz: fuzz-build
	$(MAKE) --no-print-directory fuzz-run
fuzz-build: setup
	$(CLANG_ENV) cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZV_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_PYTHON=OFF -DZV_BUILD_BENCH=OFF >/dev/null
	cmake --build build/fuzz --target zv_fuzz_targets -j$(JOBS)
fuzz-run:
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# Every stage, with the sanitizer and fuzz builds beside the C++ and Python
# tests at the lowest priority (scripts/test-all.sh says why).
test: install
	MAKE="$(MAKE)" bash scripts/test-all.sh

bench: install
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
