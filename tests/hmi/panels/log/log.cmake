# The log panel: its two areas, colours, menus, the cross-thread entry and
# the export of the current log file.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_panel_test.cpp
  LIBS kelohmi_panel_log kelo_hmi_test_support)
