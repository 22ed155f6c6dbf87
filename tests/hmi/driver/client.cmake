# The HMI's settings file and hub client, against an in-process fake hub.
# hmi_driver_test: every test here but the tsan-labelled client's.
kelo_add_gtest(hmi_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_config_test.cpp
  LIBS kelo_hmi_test_support kelohmi_driver)
target_include_directories(hmi_driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

kelo_add_gtest(hmi_socket_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_client_test.cpp
  LIBS kelo_hmi_test_support kelohmi_driver
  LABELS tsan
  TIMEOUT 60)
target_include_directories(hmi_socket_client_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
