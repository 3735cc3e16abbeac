# zenk: the commands the README names.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup build test demo cuda bench asan install clean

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

# The program, the libraries, their headers and the CMake package under
# $(PREFIX); the CUDA program too when build-cuda holds one.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@if ls build-cuda/zenk_cu[0-9]* >/dev/null 2>&1; then cmake --install build-cuda --prefix $(PREFIX) --component cuda; fi

clean:
	rm -rf $(BUILD) build-cuda build-asan
