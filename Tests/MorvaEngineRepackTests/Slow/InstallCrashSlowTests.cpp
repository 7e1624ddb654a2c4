// SIGKILL of the installing process at many random points, each followed by a resume to the
// same directory as an uninterrupted install.

#include "MorvaEngineRepackTests/CrashTesting.hpp"

TEST(InstallCrashSlow, KilledAtTwentyFourRandomPointsResumesToTheSameDirectory) {
    morva::testing::killAndResumeAtRandomPoints(24, 7);
}

TEST(InstallCrashSlow, OverwriteKilledAtTwentyFourRandomPointsResumesToTheSameDirectory) {
    morva::testing::killAndResumeAtRandomPoints(24, 8, true);
}
