// Built by the test hmi_control_refuses_widget_headers as a source of
// hmi/control (its include path): the include below must stop the build.
#include <QtWidgets/QLineEdit>
