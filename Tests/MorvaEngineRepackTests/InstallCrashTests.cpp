// SIGKILL of the installing process at a few random points, each followed by a resume to the
// same directory as an uninterrupted install (the long version runs under the slow label).

#include "CrashTesting.hpp"

TEST(InstallCrash, KilledAtThreeRandomPointsResumesToTheSameDirectory) {
    morva::testing::killAndResumeAtRandomPoints(3, 20261214);
}

TEST(InstallCrash, OverwriteKilledAtThreeRandomPointsResumesToTheSameDirectory) {
    morva::testing::killAndResumeAtRandomPoints(3, 20261215, true);
}

TEST(InstallCrash, OverwriteKilledBeforeTheSwapResumesToTheNewModel) {
    morva::testing::killOverwriteBeforeTheSwapAndResume();
}
