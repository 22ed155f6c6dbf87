// Where the top panel's tests find the shipped motion files: the layout of
// a run from the source tree.
#pragma once

#include "panels/top/trajectory_files.h"

namespace panel_test {

// The shipped trajectory and demo files under <source>/config/traject_json,
// wherever the build folder lies (a test program's own folder finds the
// project root only inside the checkout).
inline ResourceLayout source_tree_layout() { return {false, KELO_SOURCE_DIR, KELO_SOURCE_DIR}; }

}  // namespace panel_test
