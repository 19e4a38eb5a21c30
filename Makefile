# Each target installs what is missing, configures and builds by itself.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build demo test install package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

test: build
	@scripts/install-deps.sh readers
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in $(BUILD_DIR); dpkg-shlibdeps (dpkg-dev) declares its dependencies.
package: build
	@scripts/install-deps.sh package
	@cd $(BUILD_DIR) && cpack

clean:
	rm -rf $(BUILD_DIR) demo-out
