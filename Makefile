# The two front doors: `make run` and `make test`. Everything else is a helper.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-unit fuzz fuzz-long lint format bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kelp-plugin-bridge --dev

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Replays every fuzz corpus and fuzzes each target briefly, under ASan/UBSan.
fuzz: deps
	bash scripts/fuzz.sh short

fuzz-long: deps
	bash scripts/fuzz.sh long

# clang-format finds nothing to change and clang-tidy nothing to report.
lint: deps
	bash scripts/lint.sh

# Rewrites the sources in clang-format's layout.
format: deps
	bash scripts/lint.sh format

test: test-unit fuzz lint

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) build-lint
