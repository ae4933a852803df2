# Set-up and the everyday commands. `make run` and `make test` work on a
# fresh Debian 12 machine: they install what is missing first.
PACKAGES := build-essential cmake ninja-build pkg-config zlib1g-dev libdeflate-dev libjpeg62-turbo-dev \
            libpng-dev libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps build run test test-asan bench clean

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
	$(ZORB) build $(EXAMPLE)/example.json -o $(EXAMPLE)/example.dir -f
	$(ZORB) compress $(EXAMPLE)/example.dir -o $(EXAMPLE)/example.zorb -f
	$(ZORB) inspect $(EXAMPLE)/example.zorb

test: build
	ctest --preset release

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ASAN_OPTIONS=detect_leaks=1 ctest --preset asan

bench: build
	./build/release/bench/zorb_bench

clean:
	rm -rf build
