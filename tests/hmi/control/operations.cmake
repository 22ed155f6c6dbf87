# Operation registry, generated controller commands and write verification.
kelo_add_gtest(operation_adapter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operation_adapter_test.cpp
  LIBS kelohmi_control)

kelo_add_gtest(enhanced_base_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/enhanced_base_controller_test.cpp
  LIBS kelohmi_control)

kelo_add_gtest(universal_callback_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/universal_callback_manager_test.cpp
  LIBS kelohmi_control
  LABELS tsan)
