# Hub command wrappers, reset loops, reply handlers and the SDO/PDO codec.
# hmi_control_test: the control layer's own tests (here, in operations.cmake
# and playback.cmake), also run under ThreadSanitizer; hmi_control_e2e_test:
# the control layer against a kelohub process.
kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_formatter_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control
  LABELS tsan)
target_include_directories(hmi_control_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_log_panel_test.cpp
  LIBS kelohmi_control
  LABELS tsan)

kelo_add_gtest(hmi_device_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_controller_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control
  TIMEOUT 90)
target_include_directories(hmi_device_controller_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

# End to end: a kelohub process and the simulated hand on a pseudo-terminal.
kelo_add_gtest(hmi_control_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_e2e_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control kelo_simhand
  TIMEOUT 120)
if(TARGET hmi_control_e2e_test)
  target_include_directories(hmi_control_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
if(TARGET hmi_control_e2e_test AND TARGET kelohub)
  add_dependencies(hmi_control_e2e_test kelohub)
endif()
