# The top panel: widget, connecting, status sweep, firmware check and serial
# number against a recording hub client; end to end against kelohub and the
# simulated hand, and every window before a connection and after a disconnect.
# The top panel's fixture hands the panel the main window's window factory.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/top_panel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/top_panel_sweep_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)

kelo_add_panel_test(hmi_top_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/top_panel_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/no_invented_state_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 300)
