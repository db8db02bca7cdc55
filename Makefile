# One-command entry points. Every target installs what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := build
FUZZ_SECONDS ?= 60

.PHONY: deps build test run bench fuzz windows check-sanitize clean

deps:
	@bash scripts/install-deps

build: deps
	@test -f build/dev/build.ninja || cmake --preset dev >/dev/null
	@cmake --build --preset dev

test: build
	@ctest --preset dev

run: deps
	@test -f build/release/build.ninja || cmake --preset release >/dev/null
	@cmake --build --preset release --target corvale corvale-relay
	@bash scripts/run-demo build/release

bench: deps
	@test -f build/release/build.ninja || cmake --preset release >/dev/null
	@cmake --build --preset release --target bench-all
	@bash bench/run

fuzz: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build

windows: deps
	@bash scripts/windows-build

check-sanitize: deps
	@bash scripts/check-sanitize
