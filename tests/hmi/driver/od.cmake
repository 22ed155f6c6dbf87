# Object dictionary: hand code tables, name table, store, adapter, loader and
# the shipped device description.
kelo_add_gtest(hmi_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_codes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/object_mapping_test.cpp
  LIBS kelohmi_driver)

kelo_add_gtest(hmi_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_dictionary_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/object_dictionary_formatter_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kelo_hand_xml_test.cpp
  LIBS kelohmi_driver)

# The shipped config/kelo_hand.xml is what tools/gen_kelo_hand_xml.py writes.
if(NOT KELO_FUZZ)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME kelo_hand_xml_up_to_date
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_kelo_hand_xml.py --check)
  endif()
endif()

# The simulated hand's dictionary from the same file.
kelo_add_gtest(hmi_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simhand_od_test.cpp
  LIBS kelohmi_control kelohmi_driver kelo_simhand)

# The search test looks for the copy of config/ beside the built program.
if(TARGET hmi_driver_test AND TARGET kelo_config)
  add_dependencies(hmi_driver_test kelo_config)
endif()
