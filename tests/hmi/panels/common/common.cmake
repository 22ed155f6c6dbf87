# What the windows share: the slot guard, the window style, the dialog
# service, and the error labels' decode tables and tooltips.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kelo_add_panel_test(hmi_panels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tooltips_test.cpp
  LIBS kelo_hmi_test_support Qt6::Test)
