# The top panel's trajectory slots: the selection dialog, the sequences, the
# end step and the payload-log replay against a recording hub client; end to
# end against kelohub and the simulated hand.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trajectory_handlers_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)

kelo_add_panel_test(hmi_top_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trajectory_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 300)
