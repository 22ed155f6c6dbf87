# The hub program: entry and console, configuration, server, commands,
# control service, bind/dev and the list commands.
# The hub's tests (here, in services.cmake and rt_serial/) form a few
# programs, each of the tests sharing its settings: test_hub_tsan (label tsan),
# test_hub_tsan_short (tsan, 60 s), test_hub_short (60 s), test_hub_timing
# (tsan, with timing suites), test_frame, and test_services_endpoint.

kelo_add_gtest(test_hub_tsan_short
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_units.cpp
  LIBS kelohub_core util kelo_test_hub
  LABELS tsan
  TIMEOUT 60)

# Talks to the real kelohub process over loopback.
kelo_add_gtest(test_hub_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_hub.cpp
  LIBS kelohub_core kelo_simhand util kelo_test_hub
  LABELS tsan
  TIMEOUT 120)
if(TARGET test_hub_tsan AND TARGET kelohub)
  add_dependencies(test_hub_tsan kelohub)
endif()

# The dispatcher fed with arbitrary command lines.
kelo_add_fuzzer(fuzz_program_dispatcher
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_program_dispatcher.cpp
  LIBS kelohub_core)
