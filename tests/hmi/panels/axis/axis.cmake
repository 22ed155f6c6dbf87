# The axis panel: selection, the batch commands with their checks, log lines
# and verifications, and the two-stage factory reset.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/axis_panel_test.cpp
  LIBS kelohmi_panel_axis kelohmi_panel_finger kelo_hmi_test_support Qt6::Test)
