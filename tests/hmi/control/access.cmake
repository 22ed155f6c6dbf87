# Hub command wrappers, reset loops, reply handlers and the SDO/PDO codec.
kelo_add_gtest(hmi_transport_formatter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_formatter_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control)
target_include_directories(hmi_transport_formatter_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

kelo_add_gtest(hmi_device_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_controller_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control
  TIMEOUT 90)
target_include_directories(hmi_device_controller_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

# End to end: a kelohub process and the simulated hand on a pseudo-terminal.
kelo_add_gtest(hmi_hub_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_e2e_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control kelo_simhand
  TIMEOUT 120)
if(TARGET hmi_hub_e2e_test)
  target_include_directories(hmi_hub_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  if(TARGET kelohub)
    add_dependencies(hmi_hub_e2e_test kelohub)
  endif()
endif()
