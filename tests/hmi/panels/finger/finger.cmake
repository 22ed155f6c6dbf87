# The finger panel: widget, data passes and slots offscreen, and end to end
# against kelohub and the simulated hand.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/finger_panel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/finger_handlers_test.cpp
  LIBS kelohmi_panel_finger kelo_hmi_test_support Qt6::Test)

kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/finger_e2e_test.cpp
  LIBS kelohmi_panel_finger kelo_hmi_test_support kelo_simhand Qt6::Test
  TIMEOUT 240)

# The position slider in the main window: it follows its joint, and a key
# press moves the joint one step from where it is.
kelo_add_panel_test(hmi_top_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slider_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand Qt6::Test
  TIMEOUT 300)
