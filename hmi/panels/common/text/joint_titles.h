// The joints' titles as the finger panel shows them: the thumb's joints
// "CMC1", "CMC2", "PIP", "DIP", every other finger's "MCP1", "MCP2", "PIP",
// "DIP". Any thread.
#pragma once

#include <QString>

// Finger 0 (thumb) to 4 and joint 0 to 3, both counted from 0; throws
// std::out_of_range outside the hand.
QString joint_node_name(int finger, int joint);
