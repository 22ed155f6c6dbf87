# What the windows share: the slot guard, the window style, the dialog
# service, the error labels' decode tables and tooltips, and the test
# programs' own listing.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tooltips_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_listing_test.cpp
  LIBS kelo_hmi_test_support Qt6::Test)
