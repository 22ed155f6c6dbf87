# The demo, the glove pose and the one-stream-at-a-time guard against the
# fixture's recording hub.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)

kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support)

kelo_add_panel_test(hmi_top_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 300)
