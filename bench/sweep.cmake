# The HMI's status sweep through a kelohub process to the simulated hand, at
# the hub's 4 Mbaud and USB-link timings, with and without the reply quota
# (a harness that prints figures; run it by hand).
if(TARGET kelo_simhand AND TARGET kelo_hmi_bench_sweep)
  add_executable(bench_sweep ${CMAKE_CURRENT_LIST_DIR}/sweep_bench.cpp)
  target_link_libraries(bench_sweep PRIVATE kelo_simhand kelo_hmi_bench_sweep Threads::Threads)
  target_compile_definitions(bench_sweep PRIVATE KELO_HUB_DIR="${KELO_HUB_DIR}" KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET kelohub)
    add_dependencies(bench_sweep kelohub)
  endif()
endif()
