# zenk: the commands the README names.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build test demo cuda bench asan clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

cuda: setup
	cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=Release -DZENK_CUDA=ON -DZENK_TESTS=OFF -DZENK_BENCH=OFF
	cmake --build build-cuda -j $(JOBS) --target zenk_cuda

bench: build
	@bash scripts/bench.sh $(BUILD)

asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZENK_SANITIZE=ON -DZENK_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-cuda build-asan
