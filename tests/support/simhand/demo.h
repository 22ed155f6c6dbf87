// The short self-contained demo of kelo-simhand --demo.
#pragma once

#include "simhand/sim_hand.h"

namespace simhand {
// Runs the hub's serial port driver against a simulated hand on a pty,
// exchanges a few frames and prints what happened. Returns the exit status.
int run_demo(const Config& config);
}  // namespace simhand
