# The top panel's actions: the trajectory file search, the loader and the
# sequences.
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trajectory_files_test.cpp
  LIBS kelohmi_panel_top kelo_hmi_test_support)
