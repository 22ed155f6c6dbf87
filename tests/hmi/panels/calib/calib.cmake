# The calibration window: layout, status refresh texts, selection, joint
# commands, calibration current and soft limits as typed and confirmed.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calib_panel_test.cpp
  LIBS kelohmi_panel_calib kelohmi_panel_finger kelohmi_panel_self_calib kelo_hmi_test_support Qt6::Test)

# End to end: a kelohub process and the simulated hand on a pseudo-terminal,
# the calibration window and the axis panel driving it.
kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calib_e2e_test.cpp
  LIBS kelohmi_panel_calib kelohmi_panel_axis kelohmi_panel_finger kelohmi_panel_self_calib
       kelo_hmi_test_support kelo_simhand
  TIMEOUT 240)
