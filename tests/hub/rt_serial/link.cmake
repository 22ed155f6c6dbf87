# Tests of the logger, the frame and payload format, the SDO message queue
# and the serial port driver (against the simulated hand on a pty).
# The hub's tests form a few programs by their settings (see program.cmake).
set(_link ${CMAKE_CURRENT_LIST_DIR})

kelo_add_gtest(test_hub_tsan SOURCES ${_link}/test_logger.cpp LIBS kelohub_rt_serial LABELS tsan)
kelo_add_gtest(test_frame SOURCES ${_link}/test_frame.cpp LIBS kelohub_rt_serial)
kelo_add_gtest(test_hub_tsan SOURCES ${_link}/test_spb_queue.cpp LIBS kelohub_rt_serial LABELS tsan)
kelo_add_gtest(test_hub_tsan_short SOURCES ${_link}/test_serial_port.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 60)
# Stale input on the line (late answers, answers of stopped exchanges, bytes
# from before the port was opened) is never read as a later exchange's answer.
kelo_add_gtest(test_hub_tsan_short SOURCES ${_link}/test_serial_stale_input.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 60)

# The streaming reader under line noise: through its seam and a pty.
kelo_add_gtest(test_hub_tsan_short SOURCES ${_link}/test_stream_reader.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 60)

# Arbitrary bytes through the frame reader and the payload reader.
kelo_add_fuzzer(fuzz_frame_reader SOURCES ${_link}/fuzz_frame_reader.cpp LIBS kelohub_rt_serial)
# Noise and valid frames in random pieces through the streaming reader.
kelo_add_fuzzer(fuzz_stream_reader SOURCES ${_link}/fuzz_stream_reader.cpp LIBS kelohub_rt_serial)

# The kelo-simhand program itself, as the run script and end-to-end tests use it.
kelo_add_gtest(test_hub_short SOURCES ${_link}/test_simhand_program.cpp
  LIBS kelohub_rt_serial kelo_simhand TIMEOUT 60)
if(TARGET test_hub_short AND TARGET kelo-simhand)
  add_dependencies(test_hub_short kelo-simhand)
endif()

# The simulated hand's device model, over its pty.
kelo_add_gtest(test_hub_tsan SOURCES ${_link}/test_simhand_model.cpp LIBS kelo_simhand LABELS tsan TIMEOUT 120)
