# Set-up and everyday commands of the SKQ audio kit.
#   make demo   installs what is missing, builds, and plays a song on the default devices
#               (live, or without live audio rendered on the virtual clock into a file)
#   make test   installs what is missing, builds, and runs the tests (also under the sanitizers)
#   make test-fast   builds and runs the tests but those labelled slow (the whole song sets, live
#               audio, the Slurm cluster), without the sanitizers
#   make test-slurm   builds and runs the README's Slurm job array on a one-node cluster of its own
#   make install [PREFIX=/usr/local]   installs the programs, their data folder and manuals
#   make fuzz [FUZZ_SECONDS=600]   builds the libFuzzer targets with clang and runs each for that
#               long, all at once, one core each (new inputs in build-fuzz/corpus, findings in
#               build-fuzz/artifacts, the runs' logs in build-fuzz/fuzz_<target>.log)
#   make deb    builds the Debian package build/skq-audio-kit_<version>_<arch>.deb and checks it
#               with lintian

# The build's own sub-makes (cmake --build) do not announce every folder they enter and leave.
MAKEFLAGS += --no-print-directory

PACKAGES := g++ cmake make pkg-config googletest libgtest-dev libgmock-dev \
            libtomlplusplus-dev libfluidsynth-dev fluidsynth timgm6mb-soundfont openttd-openmsx \
            libadplug-dev libsndfile1-dev flac sox libpulse-dev libsamplerate0-dev groff-base \
            man-db pulseaudio pulseaudio-utils strace slurm-wlm munge jackd2 libjack-jackd2-dev
# What only `make deb` needs: the package tools and the package checker.
DEB_PACKAGES := dpkg-dev file binutils lintian
# What only `make fuzz` needs: clang and its libFuzzer and sanitizer run times.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_TARGETS := song patchlib config prefs cmdline wavetable
FUZZ_SECONDS ?= 600
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
DEMO_SONG ?= /usr/share/games/openttd/baseset/openmsx/busy_schedule.mid
DEMO_DIR ?= $(CURDIR)
# The build folder of build, demo, the tests, install and deb.
BUILD ?= build

.PHONY: all deps build build-asan build-fuzz test test-fast test-slurm demo bench clean install deb fuzz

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
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKQ_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

test-slurm: build
	ctest --test-dir $(BUILD) --output-on-failure -L slurm

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

build-fuzz: deps
	$(MAKE) deps PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DSKQ_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: build-fuzz
	mkdir -p build-fuzz/artifacts
	# Absolute paths: the targets work in a scratch folder of their own.
	pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=4096 \
	    -dict=$(CURDIR)/fuzz/dict/$$t.dict -artifact_prefix=$(CURDIR)/build-fuzz/artifacts/$$t- \
	    $(CURDIR)/build-fuzz/corpus/$$t $(CURDIR)/fuzz/corpus/$$t $(CURDIR)/fuzz/regressions/$$t \
	    >build-fuzz/fuzz_$$t.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do echo "$$t: $$(grep -E '^(#[0-9]+|Done)' build-fuzz/fuzz_$$t.log | tail -1)"; done; \
	exit $$status

# ESC ends tuneplay with 255, as on DOS, and so does a setup failure. A first run in receive-only
# mode, ended by a scripted ESC (status 0) once the device has rendered its first silence, checks
# the setup and says where the audio goes, so that 255 from the song itself is the ESC that
# stopped it. Where that is a file for want of live audio, the song is rendered on the virtual
# clock instead, as fast as the machine can, rather than played in real time into a file nobody
# hears. The demo's files (skq-synth.wav) are written in DEMO_DIR.
demo: build
	$(BUILD)/devrank
	@cd $(DEMO_DIR) && SKQ_KEYS=0.3:esc $(abspath $(BUILD))/tuneplay $(abspath $(DEMO_SONG)) I </dev/null \
	    >$(abspath $(BUILD))/demo-check.txt 2>&1 || \
	  { cat $(BUILD)/demo-check.txt; echo "make demo: tuneplay cannot open its device (see above)"; exit 1; }
	@length=$$($(BUILD)/tuneplay --length $(DEMO_SONG)) || exit 1; \
	if grep -q ': no live audio output, writing the audio to ' $(BUILD)/demo-check.txt; then \
	  echo "There is no live audio here: the demo song $(notdir $(DEMO_SONG)) ($$length," \
	    "minutes:seconds) is rendered into a file on the virtual clock."; \
	  cd $(DEMO_DIR) && SKQ_CLOCK=virtual $(abspath $(BUILD))/tuneplay $(abspath $(DEMO_SONG)) </dev/null || exit 1; \
	  wav=$$(sed -n 's/.*: no live audio output, writing the audio to \(.*\), \(SoundFont\|patch library\) .*/\1/p' \
	    $(abspath $(BUILD))/demo-check.txt | head -1); \
	  echo "make demo: the song is in $$wav"; \
	else \
	  echo "The demo song $(notdir $(DEMO_SONG)) plays for $$length (minutes:seconds)." \
	    "ESC stops it, space pauses it, s skips a rest."; \
	  cd $(DEMO_DIR) && $(abspath $(BUILD))/tuneplay $(abspath $(DEMO_SONG)) || [ $$? -eq 255 ]; \
	fi

bench: build
	bench/run.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	$(MAKE) deps PACKAGES="$(DEB_PACKAGES)"
	rm -f $(BUILD)/skq-audio-kit_*.deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error $(BUILD)/skq-audio-kit_*.deb

clean:
	rm -rf build build-asan build-fuzz
