# Set-up and everyday commands of the SKQ audio kit.
#   make demo   installs what is missing, builds, and plays a song on the default devices
#   make test   installs what is missing, builds, and runs the tests (also under the sanitizers)
#   make install [PREFIX=/usr/local]   installs the programs, their data folder and manuals
#   make deb    builds the Debian package build/skq-audio-kit_<version>_<arch>.deb and checks it
#               with lintian

PACKAGES := g++ cmake make pkg-config googletest libgtest-dev libgmock-dev \
            libtomlplusplus-dev libfluidsynth-dev fluidsynth timgm6mb-soundfont openttd-openmsx \
            libadplug-dev groff-base man-db pulseaudio pulseaudio-utils
# What only `make deb` needs: the package tools and the package checker.
DEB_PACKAGES := dpkg-dev file binutils lintian
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
DEMO_SONG ?= /usr/share/games/openttd/baseset/openmsx/busy_schedule.mid

.PHONY: all deps build build-asan test test-fast demo bench clean install deb

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages:$$missing"; \
	    echo "Install them with: sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKQ_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test-fast: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test: build build-asan
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# ESC ends tuneplay with 255, as on DOS, and so does a setup failure. A first run in receive-only
# mode, ended at once by a scripted ESC (status 0), checks the setup, so that 255 from the song
# itself is the ESC that stopped it.
demo: build
	build/devrank
	@SKQ_KEYS=0:esc build/tuneplay $(DEMO_SONG) I </dev/null >build/demo-check.txt 2>&1 || \
	  { cat build/demo-check.txt; echo "make demo: tuneplay cannot open its device (see above)"; exit 1; }
	@length=$$(build/tuneplay --length $(DEMO_SONG)) || exit 1; \
	  echo "The demo song $(notdir $(DEMO_SONG)) plays for $$length (minutes:seconds)." \
	    "ESC stops it, space pauses it, s skips a rest."
	@build/tuneplay $(DEMO_SONG) || [ $$? -eq 255 ]

bench: build
	bench/run.sh

install: build
	cmake --install build --prefix $(PREFIX)

deb: build
	$(MAKE) deps PACKAGES="$(DEB_PACKAGES)"
	rm -f build/skq-audio-kit_*.deb
	cd build && cpack -G DEB
	lintian --fail-on error build/skq-audio-kit_*.deb

clean:
	rm -rf build build-asan
