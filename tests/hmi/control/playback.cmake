# Data update thread, joint formatting, trajectory planning and the playback
# threads.
kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/joint_formatter_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan)

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_update_thread_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control
  LABELS tsan)
if(TARGET hmi_control_test)
  target_include_directories(hmi_control_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()

kelo_add_gtest(hmi_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/points_planner_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan)

kelo_add_gtest(hmi_playback_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_threads_test.cpp
  LIBS kelohmi_control Qt6::Widgets
  LABELS tsan
  TIMEOUT 60)

# End to end: a kelohub process and the simulated hand on a pseudo-terminal.
kelo_add_gtest(hmi_control_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_e2e_test.cpp
  LIBS kelo_hmi_test_support kelohmi_control kelo_simhand
  TIMEOUT 120)
