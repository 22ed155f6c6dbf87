# The top panel's language switch: every re-labelled widget of the top, log,
# finger and axis panels and of the calibration window, both ways.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)

kelo_add_panel_test(hmi_top_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 300)
