// The auto-refresh button of the diagnostics and main-board communication
// windows: how it shows that auto refresh is on or off. GUI thread.
#pragma once

class QPushButton;

// On: labelled `stop_auto_refresh` on a #ff6b6b background; off: labelled
// `start_auto_refresh` without a style of its own. Logs "auto refresh
// started" or "auto refresh stopped". The texts are looked up at each call.
void show_auto_refresh(QPushButton* button, bool on);
