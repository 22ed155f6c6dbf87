# The main-board communication settings window: reads, formats, write
# records, typed inputs.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spinal_comm_ctrl_panel_test.cpp
  LIBS kelohmi_panel_spinal_comm kelo_hmi_test_support Qt6::Test)

# End to end against kelohub and the simulated hand.
kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spinal_comm_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 240)
