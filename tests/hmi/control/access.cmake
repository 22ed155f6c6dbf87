# Hub command wrappers, reset loops, reply handlers and the SDO/PDO codec.
kelo_add_gtest(hmi_transport_formatter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_formatter_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../fake_hub.cpp
  LIBS kelohmi_control)
target_include_directories(hmi_transport_formatter_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

kelo_add_gtest(hmi_device_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../fake_hub.cpp
  LIBS kelohmi_control
  TIMEOUT 90)
target_include_directories(hmi_device_controller_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
