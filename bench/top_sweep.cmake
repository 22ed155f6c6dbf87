# The top panel's status sweep in the real main window, through kelohub to the
# simulated hand, at both hub timings, PDO off and at 100 Hz, with and without
# the reply quota (a harness that prints figures; run it by hand).
if(TARGET kelo_simhand AND TARGET kelo_hmi_bench_sweep AND TARGET kelohmi_main)
  add_executable(bench_top_sweep ${CMAKE_CURRENT_LIST_DIR}/top_sweep_bench.cpp)
  target_link_libraries(bench_top_sweep PRIVATE kelohmi_main kelo_simhand kelo_hmi_bench_sweep Threads::Threads)
  target_compile_definitions(bench_top_sweep PRIVATE KELO_HUB_DIR="${KELO_HUB_DIR}" KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET kelohub)
    add_dependencies(bench_top_sweep kelohub)
  endif()
endif()
