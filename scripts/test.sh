#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the normal build (warnings as errors) and its CTest suite,
#   2. a second build with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. a ThreadSanitizer build (the hub and the HMI's lower layers) running
#      the tests labelled "tsan",
#   4. the libFuzzer targets (clang), each for a bounded time.
# KELO_TEST_STAGES picks stages (default "main asan tsan fuzz");
# KELO_FUZZ_SECONDS sets each fuzzer's run time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

STAGES=${KELO_TEST_STAGES:-"main asan tsan fuzz"}
JOBS=${KELO_JOBS:-$(nproc)}
FUZZ_SECONDS=${KELO_FUZZ_SECONDS:-60}
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1
# Tests must never wait on a terminal.
exec </dev/null

# Each step's heading says when it began, in minutes:seconds since the start.
step() { printf '== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

configure() {  # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" -DKELO_WERROR=ON -DKELO_LINE_TABLES_ONLY=ON -DKELO_UNITY_BUILD=ON "$@" >/dev/null
}

# The four builds must not hold a small machine's disk at once: once a stage
# has passed, the main build keeps its programs, screenshots and test logs but
# not its objects and static libraries, and a sanitizer or fuzzer build goes
# whole (a failed stage keeps everything). A later build of the same folder
# takes the objects from the compiler cache again.
prune() {  # <dir>
  if [ "$1" = build ]; then
    find "$1" -type f \( -name '*.o' -o -name '*.a' \) -delete
  else
    rm -rf "$1"
  fi
}

# Every test runs once: a failure is a failure, never re-run. Tests labelled
# "timing" check real-time figures; CTest runs each alone (RUN_SERIAL), and
# only in the normal build.
run_ctest() {  # <dir> <ctest args...>
  local dir=$1; shift
  (cd "$dir" && ctest --timeout 300 -j "$JOBS" "$@")
}

for stage in $STAGES; do
  case $stage in
    main)
      step "build: main"
      configure build
      cmake --build build -j "$JOBS"
      step "tests: main"
      run_ctest build
      prune build
      ;;
    asan)
      step "build: asan+ubsan"
      configure build-asan -DKELO_SANITIZE=ON -DKELO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
      cmake --build build-asan -j "$JOBS"
      step "tests: asan+ubsan"
      # A quarantine of 32 MB instead of 256: freed memory is kept from reuse
      # for a shorter stretch (a use after free is still caught unless 32 MB
      # were freed in between), and each test process touches far fewer fresh
      # pages: the window tests run about a quarter faster.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        LSAN_OPTIONS=suppressions=$ROOT/tests/lsan_suppressions.txt run_ctest build-asan -LE timing
      prune build-asan
      ;;
    tsan)
      step "build: tsan"
      # The hub and the HMI's lower layers (foundation, driver, control) with
      # their tests; the windows and the program are left out, as no test of
      # theirs carries the label.
      configure build-tsan -DKELO_TSAN=ON -DKELO_BUILD_BENCH=OFF -DKELO_BUILD_HMI_WINDOWS=OFF -DCMAKE_BUILD_TYPE=Debug
      cmake --build build-tsan -j "$JOBS"
      step "tests: tsan"
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan_suppressions.txt" \
        run_ctest build-tsan -L tsan -LE timing
      prune build-tsan
      ;;
    fuzz)
      step "build: fuzzers"
      CC=clang CXX=clang++ configure build-fuzz -DKELO_FUZZ=ON -DKELO_BUILD_HMI=OFF -DKELO_BUILD_BENCH=OFF \
        -DKELO_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build build-fuzz -j "$JOBS"
      shopt -s nullglob
      fuzzers=(build-fuzz/fuzz/*)
      pids=()
      for f in "${fuzzers[@]}"; do
        name=$(basename "$f")
        mkdir -p "build-fuzz/corpus/$name"
        echo "== fuzz: $name for ${FUZZ_SECONDS}s"
        "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=0 \
          -artifact_prefix="build-fuzz/$name-" "build-fuzz/corpus/$name" \
          >"build-fuzz/$name.log" 2>&1 &
        pids+=("$!:$name")
      done
      failed=0
      for p in "${pids[@]}"; do
        if ! wait "${p%%:*}"; then
          echo "fuzz: ${p#*:} FAILED"; tail -n 40 "build-fuzz/${p#*:}.log"; failed=1
        else
          echo "fuzz: ${p#*:} passed"
        fi
      done
      [ "$failed" -eq 0 ] || exit 1
      prune build-fuzz
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "all test stages passed: $STAGES (in $((SECONDS / 60)) min $((SECONDS % 60)) s)"
