# Entry points: `make run` sets up, builds and starts Tessra; `make test` sets up, builds and runs every test.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
WEBUI      := apps/tessra/webui
# Decoders of outside input get the longer run.
FUZZ_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 45
FUZZ_LONG ?= fuzz_cbor_decode fuzz_json_form fuzz_core_cbor fuzz_app_frame
# Line tables are enough for backtraces and sanitizer reports; full debug info
# makes the build take half as long again and four times the disk.
OPT_FLAGS ?= -O2 -g1 -DNDEBUG

.PHONY: all setup configure build webui test unit-tests webui-tests fuzz bench run clean

all: build

setup:
	bash scripts/setup-debian.sh

# The web interface's build output is embedded into the program, so it comes first.
webui:
	@if [ -f $(WEBUI)/package.json ]; then \
	  cd $(WEBUI) && npm ci --no-audit --no-fund && npm run build; \
	fi

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"

build: setup webui configure
	cmake --build $(BUILD) -j$(JOBS)

unit-tests: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

webui-tests: webui
	@if [ -f $(WEBUI)/package.json ]; then cd $(WEBUI) && npm test; fi

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DTESSRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers
	FUZZ_LONG="$(FUZZ_LONG)" FUZZ_LONG_SECONDS=$(FUZZ_LONG_SECONDS) bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: unit-tests webui-tests fuzz

bench: build
	bash scripts/setup-debian.sh --bench
	bash scripts/run-benchmarks.sh $(BUILD)

run: build
	bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
