# Tests of the logger, the frame and payload format, the SDO message queue
# and the serial port driver (against the simulated hand on a pty).
set(_link ${CMAKE_CURRENT_LIST_DIR})

kelo_add_gtest(hub_serial_link_test SOURCES ${_link}/logger_test.cpp LIBS kelohub_rt_serial LABELS tsan TIMEOUT 120)
kelo_add_gtest(hub_frame_test SOURCES ${_link}/frame_test.cpp LIBS kelohub_rt_serial)
kelo_add_gtest(hub_serial_link_test SOURCES ${_link}/spb_queue_test.cpp LIBS kelohub_rt_serial LABELS tsan TIMEOUT 120)
kelo_add_gtest(hub_serial_link_test SOURCES ${_link}/serial_port_test.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 120)
# Stale input on the line (late answers, answers of stopped exchanges, bytes
# from before the port was opened) is never read as a later exchange's answer.
kelo_add_gtest(hub_serial_link_test SOURCES ${_link}/serial_stale_input_test.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 120)

# The streaming reader under line noise: through its seam and a pty.
kelo_add_gtest(hub_serial_link_test SOURCES ${_link}/stream_reader_test.cpp
  LIBS kelohub_rt_serial kelo_simhand LABELS tsan TIMEOUT 120)

# Arbitrary bytes through the frame reader and the payload reader.
kelo_add_fuzzer(fuzz_frame_reader SOURCES ${_link}/fuzz_frame_reader.cpp LIBS kelohub_rt_serial)
# Noise and valid frames in random pieces through the streaming reader.
kelo_add_fuzzer(fuzz_stream_reader SOURCES ${_link}/fuzz_stream_reader.cpp LIBS kelohub_rt_serial)

# The kelo-simhand program itself, as the run script and end-to-end tests use it.
kelo_add_gtest(simhand_program_test SOURCES ${_link}/simhand_program_test.cpp
  LIBS kelohub_rt_serial kelo_simhand TIMEOUT 60)
if(TARGET simhand_program_test AND TARGET kelo-simhand)
  add_dependencies(simhand_program_test kelo-simhand)
endif()

# The simulated hand's device model, over its pty.
kelo_add_gtest(simhand_model_test SOURCES ${_link}/simhand_model_test.cpp LIBS kelo_simhand LABELS tsan TIMEOUT 120)
# The simulated hand's answer filter (what it writes in an answer's place).
kelo_add_gtest(simhand_model_test SOURCES ${_link}/simhand_filter_test.cpp LIBS kelo_simhand LABELS tsan TIMEOUT 120)
