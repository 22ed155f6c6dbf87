// Checked by the test hmi_window_refuses_climbing_include_quoted as a source
// of the top panel's folder: the include below reaches another window's.
#include "../diagnostic/diagnostic_panel_managers.h"
