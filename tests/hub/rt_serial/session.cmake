# Control session: timing, PDO cycle, NRT scheduling, frame checks, statistics.
kelo_add_gtest(hub_session_units_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_units_test.cpp
  LIBS kelohub_rt_serial
  TIMEOUT 60)
kelo_add_gtest(hub_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_link_test.cpp
  LIBS kelohub_rt_serial kelo_test_realtime
  LABELS tsan
  TIMING
  TIMEOUT 120)

# Arbitrary received frames through the frame checks, the NRT answer splitter
# and the TPDO hand-over.
kelo_add_fuzzer(fuzz_session_rx
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_session_rx.cpp
  LIBS kelohub_rt_serial)

# The waits for answers, and line noise between exchanges.
kelo_add_gtest(hub_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_waits_test.cpp
  LIBS kelohub_rt_serial kelo_simhand kelo_test_realtime
  LABELS tsan
  TIMING
  TIMEOUT 120)

kelo_add_gtest(hub_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_hand_test.cpp
  LIBS kelohub_rt_serial kelo_simhand kelo_test_realtime
  LABELS tsan
  TIMING
  TIMEOUT 120)
