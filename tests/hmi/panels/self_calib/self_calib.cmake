# The self-calibration window: start, refresh texts, the once-only lookup of
# missing names, clear/copy/close.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_calib_panel_test.cpp
  LIBS kelohmi_panel_self_calib kelo_hmi_test_support)
