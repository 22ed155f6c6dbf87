# The serial link's fault soak (bench/soak/: a program run by hand, not a
# test) and its fault injection, which the session benchmark reuses.
if(TARGET kelo_simhand AND TARGET kelo_test_hub)
  file(GLOB soak_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/soak/*.cpp)
  list(FILTER soak_srcs EXCLUDE REGEX "/fault_soak\\.cpp$")
  add_library(kelo_fault_soak STATIC ${soak_srcs})
  target_include_directories(kelo_fault_soak PUBLIC ${CMAKE_CURRENT_LIST_DIR}/soak)
  target_link_libraries(kelo_fault_soak PUBLIC kelo_simhand kelo_test_hub Threads::Threads)
  target_compile_definitions(kelo_fault_soak PUBLIC KELO_HUB_DIR="${KELO_HUB_DIR}")

  add_executable(fault_soak ${CMAKE_CURRENT_LIST_DIR}/soak/fault_soak.cpp)
  target_link_libraries(fault_soak PRIVATE kelo_fault_soak)
  if(TARGET kelohub)
    add_dependencies(fault_soak kelohub)
  endif()
endif()
