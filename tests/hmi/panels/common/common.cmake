# The windows' shared pieces: the slot guard, the window style, the dialog service.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp
  LIBS kelo_hmi_test_support)
