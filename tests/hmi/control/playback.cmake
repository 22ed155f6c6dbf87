# Data update thread, joint formatting, trajectory planning and the playback
# threads.
kelo_add_gtest(hmi_joint_formatter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/joint_formatter_test.cpp
  LIBS kelohmi_control)
