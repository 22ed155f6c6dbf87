# hmi/control builds without Qt Widgets whatever the spelling of a widget's
# include: a source compiled with the library's own include path that
# includes <QtWidgets/QLineEdit> stops at the library's rule. The probe is
# built by the test alone, in the normal build.
if(NOT KELO_SANITIZE AND NOT KELO_TSAN)
  add_library(kelohmi_control_widget_probe OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/widget_include_probe.cpp)
  set_target_properties(kelohmi_control_widget_probe PROPERTIES
    AUTOMOC OFF
    UNITY_BUILD OFF
    INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:kelohmi_control,INCLUDE_DIRECTORIES>")
  add_test(NAME hmi_control_refuses_widget_headers
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target kelohmi_control_widget_probe)
  set_tests_properties(hmi_control_refuses_widget_headers PROPERTIES
    PASS_REGULAR_EXPRESSION "builds without Qt Widgets: one of its sources includes a widget's header"
    TIMEOUT 120)
endif()
