# kelo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>] [TIMING])
#   One GoogleTest executable, registered with CTest test by test.
#   The label "tsan" marks tests that are also run in the ThreadSanitizer build.
#   TIMING: the executable holds test suites named "*Timing" that check a
#   real-time figure (a rate, an offset, a period). Those are registered apart
#   with the label "timing" only, run one at a time (RUN_SERIAL), and run in the
#   normal build alone (scripts/test.sh leaves them out of the sanitizer runs).
#   Every other test of a suite waits on events and runs in parallel.
# kelo_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
#   A libFuzzer target; built only with KELO_FUZZ, run by scripts/test.sh.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KELO_TIMING_FILTER "*Timing.*")

function(kelo_add_gtest name)
  cmake_parse_arguments(T "TIMING" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KELO_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The ThreadSanitizer build runs only the tests labelled "tsan": the others
  # stay defined there (for the callers' further settings) but are neither
  # built nor registered.
  set(skipped "")
  if(KELO_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    set(skipped EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${skipped} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELO_APP_DIR="${KELO_APP_DIR}"
    KELO_HUB_DIR="${KELO_HUB_DIR}")
  if(skipped)
    return()
  endif()
  kelo_discover_gtests(${name} ${T_TIMEOUT} "${T_LABELS}" ${T_TIMING})
endfunction()

# kelo_discover_gtests(<target> <timeout> <labels> <has timing suites>)
#   Registers the tests of a GoogleTest executable; with timing suites, those
#   apart (label "timing", serial) from the rest.
function(kelo_discover_gtests target timeout labels timing)
  if(timing)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${KELO_TIMING_FILTER}"
      PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${KELO_TIMING_FILTER}"
      PROPERTIES TIMEOUT ${timeout} LABELS timing RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
  endif()
endfunction()

function(kelo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KELO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
