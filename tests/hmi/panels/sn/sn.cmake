# The serial-number window: packing, format refusals, read and write timelines.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sn_panel_test.cpp
  LIBS kelohmi_panel_sn kelo_hmi_test_support)

# End to end against kelohub and the simulated hand.
kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sn_e2e_test.cpp
  LIBS kelohmi_panel_sn kelo_hmi_test_support kelo_simhand
  TIMEOUT 240)

# The window over the real top panel (its connect button and readout) with the
# top panel tests' recording hub.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sn_owner_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)
