# A window's source whose include climbs out of its folder does not build,
# quoted or in angle brackets: the check that every window library depends
# on (cmake/KeloCheckIncludes.cmake) refuses each probe, naming its line.
if(NOT KELO_SANITIZE AND NOT KELO_TSAN)
  foreach(spelling quoted angled)
    set(probe ${CMAKE_CURRENT_LIST_DIR}/climbing_include_${spelling}.cpp)
    add_test(NAME hmi_window_refuses_climbing_include_${spelling}
             COMMAND ${CMAKE_COMMAND} -DFILES=${probe} -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/climbing_${spelling}.stamp
                     -P ${PROJECT_SOURCE_DIR}/cmake/KeloCheckIncludes.cmake)
    set_tests_properties(hmi_window_refuses_climbing_include_${spelling} PROPERTIES
      # CMake wraps the message's lines.
      PASS_REGULAR_EXPRESSION "climbing_include_${spelling}\\.cpp:.*#include.*never.*by.*a.*path.*out.*of.*their.*folder"
      TIMEOUT 60)
  endforeach()
endif()
