# The project's two commands:
#   make run   build the four programs (not the tests; installing only the packages they
#              need), lay out the example instance in run/ (its quarvel.conf only when
#              run/ has none) and start it in console mode
#   make test  check that no #include climbs the folder ladder, install what is missing,
#              build, and run every test in a normal build, in an AddressSanitizer +
#              UndefinedBehaviorSanitizer build and in a ThreadSanitizer build (any race
#              report fails); compile everything with clang's lock checks
#              (-Wthread-safety -Werror); then run every fuzz target for a short time
#              (FUZZ_SMOKE_SECONDS)
# And: make fuzz     runs every fuzz target for FUZZ_SECONDS (see fuzz/README.md)
# and, for running it as a service:
#   make install  build and install the programs and the example's quarvel.conf, db/
#                 and log/ into PREFIX (default /opt/quarvel); an existing configuration
#                 or database is kept; last, quarvel -check checks the configuration
JOBS ?= $(shell nproc)
PREFIX ?= /opt/quarvel
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 15

.PHONY: all deps deps-run build build-programs build-asan build-tsa build-tsan build-fuzz test test-includes \
	test-normal test-asan test-tsa test-tsan test-fuzz fuzz run install clean

all: build

# The packages: deps-run for building and running the programs, deps (the default set)
# for the tests and their builds too.
deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_TESTS=ON
	cmake --build build -j $(JOBS)

# Only the four programs (no unit test is built), with only what they need installed.
PROGRAMS = quarvel quarvel-ldif quarvel-passwd quarvel-replicate
build-programs: deps-run
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target $(PROGRAMS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_TESTS=ON
	cmake --build build-asan -j $(JOBS)

test-normal: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# clang's thread-safety analysis: every source is compiled with it and a lock rule broken
# is a compile error (the unit tests, which poke guarded state from one thread, are
# compiled but not checked). Building it is the test.
build-tsa: deps
	cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_THREAD_SAFETY=ON -DQUARVEL_TESTS=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-tsa -j $(JOBS)

test-tsa: build-tsa

# ThreadSanitizer: the unit tests stop at the first report (TSAN_OPTIONS set by ctest)
# and each end-to-end suite fails when one of its processes reported (scripts/tsan-run).
build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_TSAN=ON -DQUARVEL_TESTS=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
build-fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-fuzz -j $(JOBS)

test-fuzz: build-fuzz
	scripts/fuzz build-fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: build-fuzz
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

# No #include of src/ climbs the folder ladder (docs/architecture.md).
test-includes:
	scripts/check-includes

test: test-includes test-normal test-asan test-tsa test-tsan test-fuzz

run: build-programs
	scripts/run-example build run

install: build-programs
	scripts/install-instance build $(PREFIX)

clean:
	rm -rf build build-asan build-tsa build-tsan build-fuzz run
