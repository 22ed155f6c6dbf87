# The hub program: entry and console, configuration, server, commands,
# control service, bind/dev and the list commands.

kelo_add_gtest(test_program_units
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_units.cpp
  LIBS kelohub_core util kelo_test_hub
  LABELS tsan
  TIMEOUT 60)

# Talks to the real kelohub process over loopback.
kelo_add_gtest(test_program_hub
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_hub.cpp
  LIBS kelohub_core kelo_simhand util kelo_test_hub
  LABELS tsan
  TIMEOUT 120)
if(TARGET test_program_hub AND TARGET kelohub)
  add_dependencies(test_program_hub kelohub)
endif()

# The dispatcher fed with arbitrary command lines.
kelo_add_fuzzer(fuzz_program_dispatcher
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_program_dispatcher.cpp
  LIBS kelohub_core)
