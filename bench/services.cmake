# SDO and PDO service benchmarks against a kelohub process and the simulated
# hand (a small harness that prints percentiles; run it by hand).
if(TARGET kelo_simhand)
  add_executable(bench_services ${CMAKE_CURRENT_LIST_DIR}/services_bench.cpp)
  target_link_libraries(bench_services PRIVATE kelo_simhand kelo_test_hub Threads::Threads)
  target_compile_definitions(bench_services PRIVATE KELO_HUB_DIR="${KELO_HUB_DIR}")
  if(TARGET kelohub)
    add_dependencies(bench_services kelohub)
  endif()
endif()
