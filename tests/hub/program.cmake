# The hub program: entry and console, configuration, server, commands,
# control service, bind/dev and the list commands.
# The hub's test programs are named for what they test (hub_program_test,
# hub_serial_link_test, hub_frame_test, hub_session_test, ...); the tests of
# one program share its labels and timeout.

kelo_add_gtest(hub_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_units_test.cpp
  LIBS kelohub_core util kelo_test_hub
  LABELS tsan
  TIMEOUT 120)

# Talks to the real kelohub process over loopback.
kelo_add_gtest(hub_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_hub_test.cpp
  LIBS kelohub_core kelo_simhand util kelo_test_hub
  LABELS tsan
  TIMEOUT 120)
if(TARGET hub_program_test AND TARGET kelohub)
  add_dependencies(hub_program_test kelohub)
endif()

# The dispatcher fed with arbitrary command lines.
kelo_add_fuzzer(fuzz_program_dispatcher
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_program_dispatcher.cpp
  LIBS kelohub_core)
