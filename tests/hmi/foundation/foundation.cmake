# Tests of the HMI foundation: language texts, logging stack, clean-up,
# log panel bridge, de-duplication and the update check.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Widgets)

set(_fdir ${CMAKE_CURRENT_LIST_DIR})

# One program for all but the tsan-labelled bridge test.
kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/language_formatter_test.cpp ${_fdir}/lsan_suppressions.cpp
  LIBS kelohmi_foundation)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/global_config_test.cpp
  LIBS kelohmi_foundation Qt6::Widgets)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/logging_test.cpp
  LIBS kelohmi_foundation Qt6::Widgets)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/log_cleanup_test.cpp
  LIBS kelohmi_foundation Qt6::Widgets)

kelo_add_gtest(hmi_foundation_panel_bridge_test
  SOURCES ${_fdir}/log_panel_bridge_test.cpp ${_fdir}/lsan_suppressions.cpp
  LIBS kelohmi_foundation Qt6::Widgets
  LABELS tsan)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/log_dedup_test.cpp
  LIBS kelohmi_foundation Qt6::Widgets)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/update_check_test.cpp
  LIBS kelohmi_foundation Qt6::Network Qt6::Widgets)

kelo_add_gtest(hmi_foundation_test
  SOURCES ${_fdir}/text_numbers_test.cpp
  LIBS kelohmi_foundation)
