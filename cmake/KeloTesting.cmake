# kelo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>] [TIMING])
#   One GoogleTest executable, registered with CTest test by test. Called again
#   with the same name (from any test folder), it adds the sources and
#   libraries to that program: the tests of a program share its labels,
#   timeout and TIMING setting, so a second call must repeat them.
#   With KELO_UNITY_BUILD a program compiles in batches of
#   KELO_TEST_UNITY_BATCH_SIZE sources, so the test framework's, Qt's and the
#   libraries' headers are parsed once a batch (every source still compiles
#   alone without it). The tests of one program must therefore differ in
#   their fixtures, suites and file-local helpers.
#   The label "tsan" marks tests that are also run in the ThreadSanitizer build.
#   TIMING: the executable holds test suites named "*Timing" that check a
#   real-time figure (a rate, an offset, a period). Those are registered apart
#   with the label "timing" only, run one at a time (RUN_SERIAL), and run in the
#   normal build alone (scripts/test.sh leaves them out of the sanitizer runs).
#   Every other test of a suite waits on events and runs in parallel.
# kelo_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
#   A libFuzzer target; built only with KELO_FUZZ, run by scripts/test.sh.
#   The target kelo_fuzzers builds every fuzzer and what they link, and no
#   more (the fuzz build preset builds it).
# kelo_keep_logs_apart(<targets...>)
#   Of the given test programs and benchmarks, those that link the HMI write
#   their log files into a temporary folder of their own (tests/support/test_logs.cpp),
#   never into the source tree's logs/. tests/ and bench/ call it for all of
#   theirs once they are defined.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KELO_TIMING_FILTER "*Timing.*")

set(KELO_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of a test program compiled in one batch (0: all)")

# kelo_join_test_program(<name> <settings> <sources> <libs> <result var>)
#   Adds the sources and libraries to the test program <name> if it exists
#   (its settings must be <settings>) and sets <result var> to TRUE; else
#   remembers <settings> for <name> and sets it to FALSE.
function(kelo_join_test_program name settings sources libs result)
  get_property(known GLOBAL PROPERTY KELO_TEST_SETTINGS_${name} SET)
  if(NOT known)
    set_property(GLOBAL PROPERTY KELO_TEST_SETTINGS_${name} "${settings}")
    set(${result} FALSE PARENT_SCOPE)
    return()
  endif()
  get_property(first GLOBAL PROPERTY KELO_TEST_SETTINGS_${name})
  if(NOT first STREQUAL settings)
    message(FATAL_ERROR "test program ${name}: these tests need \"${settings}\", its others \"${first}\"")
  endif()
  target_sources(${name} PRIVATE ${sources})
  target_link_libraries(${name} PRIVATE ${libs})
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# kelo_test_program_defaults(<target>)
#   The definitions, optimisation level and unity batches every test program has.
function(kelo_test_program_defaults target)
  set_property(GLOBAL APPEND PROPERTY KELO_TEST_PROGRAMS ${target})
  target_compile_definitions(${target} PRIVATE
    KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELO_APP_DIR="${KELO_APP_DIR}"
    KELO_HUB_DIR="${KELO_HUB_DIR}")
  # A test program's own code compiles without optimisation in every build
  # type, about a quarter faster: the libraries it links keep the build's
  # level, so the normal build still tests the optimised hub and HMI.
  target_compile_options(${target} PRIVATE -O0)
  if(KELO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELO_TEST_UNITY_BATCH_SIZE})
    # A batch includes its sources, so GCC takes a fixture in a source's
    # anonymous namespace for one in a header, which it warns about.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(kelo_add_gtest name)
  cmake_parse_arguments(T "TIMING" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KELO_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  kelo_join_test_program(${name} "gtest;${T_TIMEOUT};${T_LABELS};${T_TIMING}" "${T_SOURCES}" "${T_LIBS}" joined)
  if(joined)
    return()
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
  kelo_test_program_defaults(${name})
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
  if(NOT TARGET kelo_fuzzers)
    add_custom_target(kelo_fuzzers)
  endif()
  add_dependencies(kelo_fuzzers ${name})
endfunction()

function(kelo_keep_logs_apart)
  if(NOT TARGET kelo_test_logs)
    return()
  endif()
  foreach(t ${ARGN})
    # The HMI's libraries are kelohmi_* and the HMI's test support kelo_hmi_*;
    # a program that links none of them directly links no HMI code.
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "(^|;)kelo(hmi|_hmi)_")
      target_link_libraries(${t} PRIVATE kelo_test_logs)
    endif()
  endforeach()
endfunction()
