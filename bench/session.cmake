# Control session benchmarks against the simulated hand (a small harness that
# prints its figures; run it by hand: build*/bench/bench_session).
if(TARGET kelo_simhand)
  add_executable(bench_session ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
  target_link_libraries(bench_session PRIVATE kelohub_rt_serial kelo_simhand kelo_test_realtime kelo_fault_soak
    Threads::Threads)
  set_target_properties(bench_session PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
