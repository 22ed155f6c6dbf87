// The one look of every HMI window, whatever the desktop's theme: Qt's
// "Fusion" style and a fixed light palette. GUI thread.
#pragma once

#include <QPalette>

class QWidget;

// Qt's default palette with the HMI's 13 light colour roles set.
QPalette light_palette();

// Sets the application style to "Fusion" and the light palette on `window`
// (not on the application). Each secondary window calls it once when built.
void set_fusion_style(QWidget* window);

// The light palette on `window` alone; the application style is left as it is
// (the main window's style override: `main` has set "Fusion" already).
void apply_light_palette(QWidget* window);
