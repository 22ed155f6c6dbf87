# Operation registry, generated controller commands and write verification.
kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/operation_adapter_test.cpp
  LIBS kelohmi_control
  LABELS tsan)

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/enhanced_base_controller_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan)
# Compiled alone: their own RecordingLogger would meet hmi_test's, which
# other sources of the program bring in with `using namespace hmi_test`.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/enhanced_base_controller_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/universal_callback_manager_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/universal_callback_manager_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan)

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/joint_commands_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan)
