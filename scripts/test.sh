#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the normal build (warnings as errors) and its CTest suite,
#   2. a second build with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. a ThreadSanitizer build (the hub and the HMI's lower layers) running
#      the tests labelled "tsan",
#   4. the libFuzzer targets (clang), each for a bounded time.
# KELO_TEST_STAGES picks stages (default "main asan tsan fuzz");
# KELO_FUZZ_SECONDS sets each fuzzer's run time (default 60).
# Each stage is configured, built and tested through the CMake presets of the
# same name (CMakePresets.json: build options, test filters, sanitizer
# settings), so `cmake --preset asan` etc. give a developer the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

STAGES=${KELO_TEST_STAGES:-"main asan tsan fuzz"}
JOBS=${KELO_JOBS:-$(nproc)}
FUZZ_SECONDS=${KELO_FUZZ_SECONDS:-60}
# Tests must never wait on a terminal.
exec </dev/null

# Each step's heading says when it began, in minutes:seconds since the start.
step() { printf '== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

build() {  # <preset>: configure and build
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}

# Tests and fuzzers write into the build folders and temporary folders only,
# never elsewhere in the checkout: the files git lists there as untracked or
# ignored must be the same after a stage as before the run (edits of tracked
# files are left out, as a developer may make them meanwhile).
checkout_extras() {
  git -C "$ROOT" status --porcelain --ignored=matching --untracked-files=all 2>/dev/null |
    grep -E '^(\?\?|!!) ' | grep -v -E '^.. build[^/]*/' | sort || true
}
EXTRAS_BEFORE=$(checkout_extras)
check_checkout() {  # <stage>
  local new
  new=$(comm -13 <(printf '%s\n' "$EXTRAS_BEFORE") <(checkout_extras))
  if [ -n "$new" ]; then
    echo "stage $1 wrote into the checkout (or these files were made there meanwhile):"
    printf '%s\n' "$new" | sed 's/^/  /'
    exit 1
  fi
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
# only in the normal build (the sanitizer presets leave them out).
run_ctest() {  # <preset>
  ctest --preset "$1" -j "$JOBS"
}

for stage in $STAGES; do
  case $stage in
    main)
      step "build: main"
      build main
      step "tests: main"
      run_ctest main
      check_checkout main
      prune build
      ;;
    asan)
      step "build: asan+ubsan"
      build asan
      step "tests: asan+ubsan"
      # The preset's ASan quarantine is 32 MB instead of 256: freed memory is
      # kept from reuse for a shorter stretch (a use after free is still
      # caught unless 32 MB were freed in between), and each test process
      # touches far fewer fresh pages: the window tests run about a quarter
      # faster.
      run_ctest asan
      check_checkout asan
      prune build-asan
      ;;
    tsan)
      step "build: tsan"
      # The hub and the HMI's lower layers (foundation, driver, control) with
      # their tests; the windows and the program are left out, as no test of
      # theirs carries the label.
      build tsan
      step "tests: tsan"
      run_ctest tsan
      check_checkout tsan
      prune build-tsan
      ;;
    fuzz)
      step "build: fuzzers"
      build fuzz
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
      check_checkout fuzz
      prune build-fuzz
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "all test stages passed: $STAGES (in $((SECONDS / 60)) min $((SECONDS % 60)) s)"
