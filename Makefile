# Set-up and the everyday commands. `make run` and `make test` work on a
# fresh Debian 12 machine: they install what is missing first.
PACKAGES := build-essential cmake ninja-build pkg-config zlib1g-dev libdeflate-dev libjpeg62-turbo-dev \
            libpng-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev \
            clang-format
# What the suite needs beyond the build: the browser that loads the report
# and the player page, and Node.js with npm, which drive the player's test
# (npm is its own package where the nodejs package does not bring it).
TEST_PACKAGES := chromium fonts-dejavu-core nodejs $(if $(shell command -v npm),,npm)

.PHONY: deps build run test test-asan test-tsan install uninstall bench bench-micro bench-memory fuzz format format-check clean

deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y --no-install-recommends$$missing"; exit 1; \
	  fi; \
	fi

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# The example movie: media generated into build/example/media beside a copy
# of the manifest (its paths are relative to itself), built, compressed and
# inspected.
ZORB := ./build/release/tools/zorb/zorb
EXAMPLE := build/example

run: build
	rm -rf $(EXAMPLE) && mkdir -p $(EXAMPLE)
	./build/release/examples/zorb_example_media $(EXAMPLE)
	cp examples/example.json $(EXAMPLE)/example.json
	$(ZORB) build $(EXAMPLE)/example.json -o $(EXAMPLE)/example.pkmv -f
	$(ZORB) compress $(EXAMPLE)/example.pkmv -o $(EXAMPLE)/example.zorb -f
	$(ZORB) inspect $(EXAMPLE)/example.zorb
	$(ZORB) inspect --stream $(EXAMPLE)/example.zorb $(EXAMPLE)/example.pkmv
	$(ZORB) report $(EXAMPLE)/example.zorb $(EXAMPLE)/example.pkmv -o $(EXAMPLE)/report.html -f
	@echo "the example's report: $(abspath $(EXAMPLE))/report.html"
	@echo "to watch it play while it downloads at 2 Mbit/s, run"
	@echo "  $(ZORB) serve $(EXAMPLE) --rate 2M"
	@echo "and open http://127.0.0.1:8000/player.html?src=example.zorb&rate=2M"

test: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(TEST_PACKAGES)"
	ctest --preset release

# The release build installed under PREFIX: bin/zorb, lib/zorb/libzorbfile.so,
# share/man/man1/zorb.1 and share/bash-completion/completions/zorb. DESTDIR
# stages it elsewhere, as packagers do. `uninstall` removes what the last
# install listed in build/release/install_manifest.txt.
PREFIX ?= /usr/local

install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

uninstall:
	@test -f build/release/install_manifest.txt || { echo "nothing installed from build/release"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  rm -fv "$(DESTDIR)$$f"; \
	  case "$$f" in */lib/zorb/*) rmdir "$(DESTDIR)$${f%/*}" 2>/dev/null || true ;; esac; \
	done < build/release/install_manifest.txt

test-asan: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(TEST_PACKAGES)"
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ASAN_OPTIONS=detect_leaks=1 ctest --preset asan

# The threaded tests under the thread sanitizer (the `tsan` preset,
# build/tsan), then compress, expand and verify of a generated movie of
# TSAN_MOVIE bytes at -T 8. Any report fails the target.
TSAN_MOVIE ?= 64M
TSAN_DIR := build/tsan/run

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	TSAN_OPTIONS="halt_on_error=1" ctest --preset tsan
	rm -rf $(TSAN_DIR) && mkdir -p $(TSAN_DIR)
	./build/tsan/bench/zorb_make_movie generated $(TSAN_MOVIE) -o $(TSAN_DIR)/movie.pkmv >/dev/null
	TSAN_OPTIONS="halt_on_error=1" ./build/tsan/tools/zorb/zorb compress -T 8 -q $(TSAN_DIR)/movie.pkmv -o $(TSAN_DIR)/movie.zorb
	TSAN_OPTIONS="halt_on_error=1" ./build/tsan/tools/zorb/zorb expand -T 8 -q $(TSAN_DIR)/movie.zorb -o $(TSAN_DIR)/again.pkmv
	cmp $(TSAN_DIR)/movie.pkmv $(TSAN_DIR)/again.pkmv
	TSAN_OPTIONS="halt_on_error=1" ./build/tsan/tools/zorb/zorb verify -T 8 -q $(TSAN_DIR)/movie.pkmv $(TSAN_DIR)/movie.zorb

# zorb against gzip, libdeflate-gzip, pigz and zstd on the same generated
# movies (bench/compare.sh installs the peers, builds, and says which
# environment variables it reads: QUICK=1, ROUNDS, SERIES, BENCH_DIR, ...).
bench:
	bash bench/compare.sh

# The in-process compression benchmark (Google Benchmark).
bench-micro: build
	./build/release/bench/zorb_bench

# The readers' peak memory on hostile files (lying sizes, bombs that expand
# to BOMB_MIB, maps out of proportion): each run must stay under 64 MiB.
BOMB_MIB ?= 4095

bench-memory: build
	./build/release/bench/zorb_memory_bench --bomb-mib $(BOMB_MIB)

# The fuzz targets under libFuzzer with address and undefined-behaviour
# sanitizers (the `fuzz` preset: clang, build/fuzz), each for FUZZ_SECONDS;
# `make -j4 fuzz` runs the four at once. FUZZ_FLAGS go to every target
# (-workers=N -jobs=N, -max_len=N, ...). New inputs gather in
# build/fuzz/corpus/TARGET; the committed seeds in fuzz/corpus are only read.
# A crash, leak or timeout leaves its input in build/fuzz/artifacts and fails
# the target.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS ?=
# Inputs are a few KiB: a larger single allocation is one that a size the
# input claims has made.
FUZZ_MALLOC_MB ?= 256
FUZZ_PACKAGES := clang libclang-rt-14-dev
# Per target: its dictionary and the committed corpus folders it reads.
FUZZ_TARGETS := movie_file container package compress
FUZZ_DICT_movie_file := movie.dict
FUZZ_DICT_container := container.dict
FUZZ_DICT_package := package.dict
FUZZ_DICT_compress := movie.dict
FUZZ_SEEDS_movie_file := fuzz/corpus/movie fuzz/corpus/compress
FUZZ_SEEDS_container := fuzz/corpus/container
FUZZ_SEEDS_package := fuzz/corpus/package
FUZZ_SEEDS_compress := fuzz/corpus/movie fuzz/corpus/compress

.PHONY: fuzz-build $(FUZZ_TARGETS:%=fuzz-%)

fuzz: $(FUZZ_TARGETS:%=fuzz-%)

fuzz-build: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

$(FUZZ_TARGETS:%=fuzz-%): fuzz-%: fuzz-build
	@mkdir -p build/fuzz/corpus/$* build/fuzz/artifacts
	build/fuzz/fuzz/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -dict=fuzz/$(FUZZ_DICT_$*) \
	  -malloc_limit_mb=$(FUZZ_MALLOC_MB) -artifact_prefix=build/fuzz/artifacts/$*- $(FUZZ_FLAGS) \
	  build/fuzz/corpus/$* $(FUZZ_SEEDS_$*)

# Every tracked C++ file through clang-format with the root's .clang-format:
# `format` rewrites them, `format-check` names every file that differs and
# fails.
FORMAT_FILES = git ls-files -z '*.cpp' '*.h'

format: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format -i

format-check: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run -Werror

clean:
	rm -rf build
