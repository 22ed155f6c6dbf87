# The scope window: sample store, views, CSV and XLSX, inputs, Save, hover, zoom.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scope_panel_test.cpp
  LIBS kelohmi_panel_scope kelo_hmi_test_support)

# End to end: the main window's scope fed by its data-update thread.
kelo_add_panel_test(hmi_panels_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scope_e2e_test.cpp
  LIBS kelohmi_main kelo_hmi_test_support kelo_simhand
  TIMEOUT 240)
