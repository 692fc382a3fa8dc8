# make run   - install what is needed, build, start the client
# make test  - install what is needed, build with the sanitizers, run every test
# make bench - Release build, run the benchmarks
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PACKAGES := $(shell grep -v '^\s*\#' tools/packages.txt)
CMAKE_GEN := -G Ninja

.PHONY: deps build run test build-asan bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" != 0 ]; then SUDO=sudo; fi; \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found: starting the client under Xvfb (xvfb-run)."; \
	  xvfb-run -a -s "-screen 0 1280x1024x24" build/release/korvalin; \
	else \
	  build/release/korvalin; \
	fi

build-asan: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON -DKORVALIN_BENCH=OFF
	cmake --build build/asan -j$(JOBS)

test: build-asan
	cd build/asan && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j$(JOBS) --timeout 600

bench: build
	@for b in $$(find build/release -type f -executable -name 'bench_*' | sort); do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
