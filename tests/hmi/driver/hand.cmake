# Hand model: fingers, joints, field updates and resets.
kelo_add_gtest(hmi_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_test.cpp
  LIBS kelohmi_driver)
