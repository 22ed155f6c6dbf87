// The main of the windows' tests: one guarded application object for the
// whole run (offscreen unless the environment names a platform).
#include <gtest/gtest.h>

#include "panels/common/slots/slot_guard.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    SafeQApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
