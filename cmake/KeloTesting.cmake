# kelo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
#   One GoogleTest executable, registered with CTest test by test.
#   The label "tsan" marks tests that are also run in the ThreadSanitizer build.
# kelo_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
#   A libFuzzer target; built only with KELO_FUZZ, run by scripts/test.sh.
find_package(GTest REQUIRED)
include(GoogleTest)

function(kelo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(KELO_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELO_APP_DIR="${KELO_APP_DIR}"
    KELO_HUB_DIR="${KELO_HUB_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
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
