# The two front doors: `make run` and `make test`. Everything else is a helper.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# Where `make install` puts the programs and the link handler: the user's own.
PREFIX ?= $(HOME)/.local

.PHONY: deps configure build install run test test-unit fuzz fuzz-long lint format bench sweep clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Both programs into $(PREFIX)/bin, the desktop entry into
# $(PREFIX)/share/applications, and the launcher registered as the handler of
# kelp-plugin-bridge: links (for the user running this) where xdg-mime exists.
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"
	@if command -v update-desktop-database >/dev/null 2>&1; then \
	  update-desktop-database "$(PREFIX)/share/applications" || true; fi
	@if command -v xdg-mime >/dev/null 2>&1; then \
	  xdg-mime default kelp-plugin-bridge-launch.desktop x-scheme-handler/kelp-plugin-bridge && \
	  echo "kelp-plugin-bridge: links now open $(PREFIX)/bin/kelp-plugin-bridge-launch"; \
	else \
	  echo "xdg-mime is not installed (Debian: xdg-utils): kelp-plugin-bridge: links are not registered"; fi

run: build
	bash scripts/run.sh $(BUILD)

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

# Every installed plug-in through the built bridge, several at once; a report,
# not a test: it fails only when the bridge itself does. SWEEP_ARGS passes
# options on (--install, --filter TEXT, --jobs N, --qt-offscreen, --json FILE).
sweep: build
	/usr/bin/python3 scripts/sweep.py $(BUILD)/kelp-plugin-bridge $(SWEEP_ARGS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) build-lint
