# Playback timing against a UDP sink on loopback (a small harness that prints
# its figures; run it by hand: build*/bench/bench_playback).
if(TARGET kelohmi_control)
  add_executable(bench_playback ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
  target_link_libraries(bench_playback PRIVATE kelohmi_control Threads::Threads)
  set_target_properties(bench_playback PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
