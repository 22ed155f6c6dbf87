# Operation registry, generated controller commands and write verification.
kelo_add_gtest(operation_adapter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operation_adapter_test.cpp
  LIBS kelohmi_control)
