# The diagnostics window: readout, read pass, enable handshake, buttons.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_panel_test.cpp
  LIBS kelohmi_panel_diagnostic kelo_hmi_test_support)

# End to end against kelohub and the simulated hand.
kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostic_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 240)
