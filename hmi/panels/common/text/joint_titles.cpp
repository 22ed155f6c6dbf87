/*
 * Looks up a joint's title in two fixed tables, one for finger 0 and one shared by the other
 * fingers: finger 0, joint 1 gives "CMC2", finger 3, joint 1 gives "MCP2".
 */
#include "panels/common/text/joint_titles.h"

#include <stdexcept>

#include <fmt/format.h>

#include "foundation/global_config.h"

QString joint_node_name(int finger, int joint) {
    static const char* const thumb[] = {"CMC1", "CMC2", "PIP", "DIP"};
    static const char* const other[] = {"MCP1", "MCP2", "PIP", "DIP"};
    // Keeps the index inside the tables, which hold four titles each; a larger JOINT_PER_FINGER
    // would need longer tables.
    if (finger < 0 || finger >= GlobalConfig::FINGER_PER_HAND || joint < 0 || joint >= GlobalConfig::JOINT_PER_FINGER)
        throw std::out_of_range(fmt::format("no joint {} on finger {}", joint, finger));
    return QString::fromLatin1(finger == 0 ? thumb[joint] : other[joint]);
}
