# One-command entry points. Every target installs what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := build
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local
DESTDIR ?=
UNITDIR ?= $(PREFIX)/lib/systemd/system

.PHONY: deps build test run bench fuzz windows check-sanitize clean release install

deps:
	@bash scripts/install-deps

build: deps
	@test -f build/dev/build.ninja || cmake --preset dev >/dev/null
	@cmake --build --preset dev

test: build
	@ctest --preset dev

release: deps
	@test -f build/release/build.ninja || cmake --preset release >/dev/null
	@cmake --build --preset release --target corvale corvale-relay

run: release
	@bash scripts/run-demo build/release

# Both programs, the relay's service unit and an example settings file (kept
# if one is there already). DESTDIR stages the files for a package.
install: release
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(UNITDIR) $(DESTDIR)/etc
	install -m 0755 build/release/app/corvale/corvale build/release/app/relay/corvale-relay $(DESTDIR)$(PREFIX)/bin/
	sed 's|@BINDIR@|$(PREFIX)/bin|g' packaging/corvale-relay.service.in > $(DESTDIR)$(UNITDIR)/corvale-relay.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/corvale-relay.service
	test -e $(DESTDIR)/etc/corvale-relay.env || install -m 0600 packaging/corvale-relay.env $(DESTDIR)/etc/corvale-relay.env

bench: deps
	@test -f build/release/build.ninja || cmake --preset release >/dev/null
	@cmake --build --preset release --target bench-all
	@bash bench/run
	@bash bench/relay-load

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
