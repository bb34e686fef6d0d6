# Entry points: `make run` sets up, builds and starts Tessra; `make test` sets up, builds and runs every test.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
WEBUI      := apps/tessra/webui
# Every web step runs under a Node the web tools accept (one from the npm registry when
# the system's is older, as Debian 12's is).
WEBNODE    := bash $(CURDIR)/scripts/web-node.sh
# Decoders of outside input get the longer run.
FUZZ_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 45
FUZZ_LONG ?= fuzz_cbor_decode fuzz_json_form fuzz_core_cbor fuzz_app_frame
# Line tables are enough for backtraces and sanitizer reports; full debug info
# makes the build take half as long again and four times the disk.
OPT_FLAGS ?= -O2 -g1 -DNDEBUG
# What `make run` needs; the tests and benchmarks are left for `make build`.
PRODUCT_TARGETS := tessra quor-core tessra-admin

.PHONY: all setup configure build product webui test ctest loopback-only unit-tests webui-tests webui-debian-node fuzz bench bench-setup run clean

all: build

setup:
	@bash scripts/setup-debian.sh

# `npm ci` again only when the lock file changed (npm ci empties node_modules, stamp included).
NPM_STAMP := $(WEBUI)/node_modules/.tessra-npm-ci
$(NPM_STAMP): $(WEBUI)/package-lock.json scripts/web-node/package-lock.json | setup
	cd $(WEBUI) && $(WEBNODE) npm ci --no-audit --no-fund
	@touch $@

# The web build again only when one of its inputs changed; tests do not go into it.
WEBUI_INPUTS := $(shell find $(WEBUI)/src $(WEBUI)/public -type f ! -name '*.test.*' 2>/dev/null) \
  $(wildcard $(WEBUI)/index.html $(WEBUI)/vite.config.js $(WEBUI)/package.json)
WEBUI_STAMP := $(WEBUI)/dist/.tessra-build
$(WEBUI_STAMP): $(WEBUI_INPUTS) $(NPM_STAMP)
	cd $(WEBUI) && $(WEBNODE) npm run build
	@touch $@

# The web interface's build output is embedded into the program, so it comes first.
webui: $(if $(wildcard $(WEBUI)/package.json),$(WEBUI_STAMP))

# Configured once; later changes to CMakeLists.txt files are picked up by cmake --build itself.
$(BUILD)/CMakeCache.txt: | setup webui
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"

configure: setup webui
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"

build: setup webui $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

product: setup webui $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target $(PRODUCT_TARGETS)

# The three parts run one after another even when one fails; one summary line each.
test: build
	@bash scripts/run-tests.sh "$(MAKE)" ctest loopback-only webui-tests webui-debian-node fuzz

# The unit tests, failing also when they leave anything in their temporary directory or /run.
ctest:
	@bash scripts/check-leftovers.sh ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

# The tests that read the machine's addresses, again where there is only loopback (as root).
loopback-only:
	@bash scripts/check-loopback-only.sh $(BUILD) $(JOBS)

unit-tests: build
	@$(MAKE) --no-print-directory ctest

webui-tests: webui
	@if [ -f $(WEBUI)/package.json ]; then cd $(WEBUI) && $(WEBNODE) npm test; fi

# The web set-up, build and tests again with Debian 12's own Node 18 first on PATH.
webui-debian-node: setup
	@bash scripts/check-debian-node.sh

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DTESSRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers
	FUZZ_LONG="$(FUZZ_LONG)" FUZZ_LONG_SECONDS=$(FUZZ_LONG_SECONDS) bash scripts/check-leftovers.sh \
	  bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The comparison peers (libsodium, nginx, ...) go in before configuring: a
# benchmark whose peer CMake did not find is left out of the build.
bench-setup:
	@bash scripts/setup-debian.sh --bench

# A build configured before the peers were there looks for them again.
bench: bench-setup
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) >/dev/null; fi
	@$(MAKE) --no-print-directory build
	bash scripts/run-benchmarks.sh $(BUILD)

# RUN_FLAGS: scripts/run.sh's options, e.g. RUN_FLAGS=--no-discovery.
run: product
	bash scripts/run.sh $(RUN_FLAGS) $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
