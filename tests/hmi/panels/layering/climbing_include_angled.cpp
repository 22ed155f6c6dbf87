// Checked by the test hmi_window_refuses_climbing_include_angled as a source
// of the top panel's folder: the include below reaches another window's
// through the top panel's own include root.
#include <panels/top/../diagnostic/diagnostic_panel_managers.h>
