# cardtable: `make run` builds and starts the server on :8000, `make test`
# builds and runs every test. Both first install the Debian packages the
# project needs (as root), or print the apt-get line to run (otherwise).

BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)

DEBS := cmake ninja-build g++ make pkg-config libasio-dev libssl-dev \
        libgtest-dev libbenchmark-dev python3 python3-websockets

.PHONY: deps build run test clean

deps:
	@missing=""; \
	for p in $(DEBS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	./$(BUILD)/cardtable $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-*
