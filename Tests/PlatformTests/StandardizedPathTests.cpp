/*
 * Checks that standardizedPath makes a path absolute against a given or the process's working
 * directory and removes dot segments and repeated or trailing separators, purely from the text.
 */
#include "Platform/StandardizedPath.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

using morva::standardizedPath;

TEST(StandardizedPath, ResolvesLexicallyAgainstTheWorkingDirectory) {
    struct Row {
        const char* path;
        const char* expected;
    } rows[] = {
        {"models/../models/out.vexlor", "/Users/a/models/out.vexlor"},
        {"out.vexlor/", "/Users/a/out.vexlor"},
        {"./out.vexlor/.", "/Users/a/out.vexlor"},
        {"", "/Users/a"},
        {".", "/Users/a"},
        {"..", "/Users"},
        {"../../../..", "/"},
        {"/", "/"},
        {"//x//y///", "/x/y"},
        {"/x/./y/../z", "/x/z"},
        {"/..", "/"},
        {"/a/..b/...", "/a/..b/..."},
        {"/a b/\"q\"/é", "/a b/\"q\"/é"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(standardizedPath(row.path, "/Users/a"), row.expected) << row.path;
    // The working directory argument is itself standardized before x/.. is applied, giving
    // /Users/a.
    EXPECT_EQ(standardizedPath("x/..", "/Users/a/./b/../"), "/Users/a");
}

TEST(StandardizedPath, UsesTheProcessWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // An absolute path ignores the base, so / serves as one.
    EXPECT_EQ(standardizedPath("sub/../file"), standardizedPath(std::string(cwd) + "/file", "/"));
    EXPECT_EQ(standardizedPath("/abs/./p/"), "/abs/p");
}
