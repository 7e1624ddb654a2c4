/*
 * Checks the two JSON styles of writeJson: documents come out sorted, indented by two spaces with
 * " : " separators and plain slashes, while checkpoints are compact and escape slashes as \/.
 */
#include "MorvaEngineRepack/Core/Workflow/RepackJsonStyle.hpp"

#include <gtest/gtest.h>

using namespace morva;

TEST(RepackJsonStyle, DocumentsArePrettyWithPlainSlashesCheckpointsCompactWithEscapedOnes) {
    nlohmann::json value = {{"z", "a/b"}, {"a", {1, 2}}};
    EXPECT_EQ(writeJson(value, repackDocumentJson),
              "{\n  \"a\" : [\n    1,\n    2\n  ],\n  \"z\" : \"a/b\"\n}");
    EXPECT_EQ(writeJson(value, repackCheckpointJson), R"({"a":[1,2],"z":"a\/b"})");
}
