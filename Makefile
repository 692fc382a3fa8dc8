# make run   - install what is needed, build, start the client with a demo
#              account on local test services
# make test  - install what is needed, build with the sanitizers, run every test
# make bench - Release build, run the benchmarks
# make fuzz  - clang libFuzzer build of the fuzz targets, each run for
#              FUZZ_SECONDS over its checked-in corpus
# make tsan  - ThreadSanitizer build of the engine and foundation tests and a
#              media conference of real clients, run
# make format-check - every C and C++ source as .clang-format writes it
# make install [PREFIX=$HOME/.local] - Release build of the client, installed
#              under PREFIX (default /usr/local) with its desktop entry, which
#              becomes the user's handler of the call links
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PACKAGES := $(shell grep -v '^\s*\#' tools/packages.txt)
CMAKE_GEN := -G Ninja

.PHONY: deps build run test build-asan bench fuzz tsan install clean format-check

# One query for the whole list: a query per package costs ten seconds a call.
deps:
	@installed=" $$(dpkg-query -W -f='$${Package} $${Status}\n' $(PACKAGES) 2>/dev/null | \
	  awk '/ ok installed$$/ {printf "%s ", $$1}')"; \
	missing=""; for p in $(PACKAGES); do \
	  case "$$installed" in *" $$p "*) ;; *) missing="$$missing $$p";; esac; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" != 0 ]; then SUDO=sudo; fi; \
	  $$SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS)

# The first-start demo: a test directory service and relay on loopback, a
# demo account with an online buddy that answers calls, and the client on a
# scratch home in build/release/demo (the user's own settings stay as they
# are), its login view filled in so that one click on Apply signs in.
# Everything it starts ends when the client ends.
DEMO_TARGETS := korvalin korvalin_demo korvalin_test_directory korvalin_test_relay korvalin_test_client \
                korvalin_tls_settings
run: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS) --target $(DEMO_TARGETS)
	@if [ -z "$$DISPLAY" ]; then \
	  echo "No X display found: starting the demo under Xvfb (xvfb-run), where nobody can click Apply;"; \
	  echo "run make run from a desktop session to sign in."; \
	  xvfb-run -a -s "-screen 0 1280x1024x24" build/release/tests/directory/korvalin_demo; \
	else \
	  build/release/tests/directory/korvalin_demo; \
	fi

build-asan: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_SANITIZE=ON -DKORVALIN_BENCH=OFF
	cmake --build build/asan -j$(JOBS)

# The X server of the whole run must not start over whenever its last
# client leaves (-noreset): a test connecting meanwhile would be refused.
test: build-asan
	cd build/asan && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j$(JOBS) --timeout 600

# Lists each file that differs from its formatted form, with the lines.
format-check: deps
	@git ls-files '*.cpp' '*.h' '*.c' | xargs -P $(JOBS) -n 40 clang-format --dry-run -Werror

bench: build
	@for b in $$(find build/release -type f -executable -name 'bench_*' | sort); do echo "== $$b"; $$b || exit 1; done

FUZZ_SECONDS ?= 25
# The fuzzers run one a core, each for its full time; a fuzzer's output is
# shown whole when it ends.
FUZZERS := engine decoder codec_parse entropy mp4 mjpeg directory_reply link_reply
fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKORVALIN_LIBFUZZER=ON -DKORVALIN_BENCH=OFF
	cmake --build build/fuzz -j$(JOBS) --target $(addprefix libfuzzer_,$(FUZZERS))
	@printf '%s\n' $(FUZZERS) | xargs -P $(JOBS) -I{} bash -c '\
	  f={}; work=build/fuzz/corpus-$$f; log=build/fuzz/libfuzzer_$$f.log; mkdir -p $$work; \
	  { echo "== libfuzzer_$$f: $(FUZZ_SECONDS) s over tests/fuzz_$$f/corpus"; \
	    ASAN_OPTIONS=detect_leaks=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/tests/ubsan_fuzz.supp \
	    QT_QPA_PLATFORM=offscreen \
	    build/fuzz/tests/fuzz_$$f/libfuzzer_$$f -max_total_time=$(FUZZ_SECONDS) -timeout=30 \
	      -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix=build/fuzz/ $$work tests/fuzz_$$f/corpus; \
	  } > $$log 2>&1; rc=$$?; flock build/fuzz/.output cat $$log; \
	  if [ $$rc != 0 ]; then echo "== libfuzzer_$$f failed ($$rc)"; exit 1; fi'

# The engine's and the foundation's own tests under ThreadSanitizer, and a
# conference of three real clients with audio, video and files at once
# (media_conference_test, its clients and relay instrumented too);
# tests/tsan/qt_locks_tsan.cpp shows Qt's futex locks, queued functors and
# thread ends to it. Left out: the other process tests (their instrumented
# clients start too slowly for their waits) and the foundation tests on an X
# server (the xcb platform's reader thread and D-Bus race inside Qt, where
# nothing of ours is involved). Not in CI: the build takes about 15 minutes
# on 4 cores, the run about 2.
TSAN_TARGETS := engine_unit_test foundation_crypto foundation_threads foundation_settings foundation_login \
                foundation_resources foundation_singleinstance media_conference_test
TSAN_TESTS := ^(engine_unit_test|media_conference_test|foundation_(crypto|threads|settings|login|resources|singleinstance))$$
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIN_TSAN=ON -DKORVALIN_BENCH=OFF
	cmake --build build/tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd build/tsan && \
	  TSAN_OPTIONS=halt_on_error=1:history_size=4:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan/tsan.supp \
	  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

PREFIX ?= /usr/local
install: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS) --target korvalin korvalin_tls_settings
	cmake --install build/release --prefix "$(abspath $(PREFIX))"

clean:
	rm -rf build
