// --verify-install refusals: each way an installed directory can stop matching its manifest and
// layout, one installed directory broken one thing at a time, and the receipt left untouched.

#include "InstallTesting.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>

using namespace morva;
using namespace morva::testing;
using E = RepackError;

namespace {

// The suite installs once into a shared temporary directory, and each case works on its own
// recursive copy, so every breakage starts from an intact install.
class VerifiedInstallToolTest : public ::testing::Test {
  protected:
    // Runs once before any test of the suite; hub_ and temp_ are heap-allocated statics so the
    // reference install outlives each test and is shared by all of them.
    static void SetUpTestSuite() {
        hub_ = new InstallHub;
        temp_ = new TempDir;
        InstallRun run = runInstall(hub_->options(installed()));
        ASSERT_FALSE(run.error) << "the reference install failed";
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation.
        delete temp_;
        delete hub_;
    }
    // Valid only after SetUpTestSuite has set temp_.
    static std::string installed() { return *temp_ / "installed.vexlor"; }

    // A fresh copy of the installed directory.
    std::string copy(const std::string& name) const {
        // Each call needs a name of its own; the test loop supplies case0, case1 and so on.
        const std::string dir = *temp_ / name;
        std::filesystem::copy(installed(), dir, std::filesystem::copy_options::recursive);
        return dir;
    }

    static InstallHub* hub_;
    static TempDir* temp_;
};

InstallHub* VerifiedInstallToolTest::hub_ = nullptr;
TempDir* VerifiedInstallToolTest::temp_ = nullptr;

// Parses the file as JSON, lets the caller change it in place, and writes it back pretty-printed
// with a two-space indent.
void editJson(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
    auto json = nlohmann::json::parse(fileText(path));
    edit(json);
    morva::testing::writeFile(path, json.dump(2));
}

} // namespace

// Each row breaks one thing in a fresh copy, runs the tool on it, and compares the text of the
// error it throws.
TEST_F(VerifiedInstallToolTest, RefusesEachMismatchWithItsMessage) {
    struct Row {
        const char* what;
        std::function<void(const std::string& dir)> breakIt;
        std::function<std::string(const std::string& dir)> message; // what() of the error
        bool prefixOnly = false;                                    // the format library's own text follows
    };
    // Relative to the install root, and also the key of the layout's entry in the manifest's files
    // map.
    const std::string layoutName = "packed_experts/layout.json";
    const Row rows[] = {
        {"a manifest that is no JSON",
         [](const std::string& d) { morva::testing::writeFile(d + "/manifest.json", "{\"files\":"); },
         [](const std::string&) { return "configuration invalid: manifest.json invalid: "; }, true},
        {"a manifest without the layout",
         [&](const std::string& d) {
             // Drops only the layout's entry from the files map; the layout file itself stays on
             // disk.
             editJson(d + "/manifest.json", [&](auto& j) { j["files"].erase(layoutName); });
         },
         [](const std::string&) {
             return "configuration invalid: manifest missing packed_experts/layout.json";
         }},
        {"a layout the format refuses",
         [&](const std::string& d) { morva::testing::writeFile(d + "/" + layoutName, "{}"); },
         [](const std::string&) { return "configuration invalid: packed_experts/layout.json invalid: "; },
         true},
        {"a layer the manifest lists with another size",
         [&](const std::string& d) {
             editJson(d + "/manifest.json", [](auto& j) {
                 // The lambda is generic, so j's type is dependent and get needs the template
                 // keyword.
                 auto& size = j["files"]["packed_experts/layer_02.bin"]["size"];
                 // Lists the layer one byte larger than the layer the layout describes.
                 size = size.template get<uint64_t>() + 1;
             });
         },
         [](const std::string&) {
             return "configuration invalid: packed expert layout does not match manifest: "
                    "manifest.files.packed_experts/layer_02.bin: missing or wrong layer size";
         }},
        {"a layout longer than listed",
         [&](const std::string& d) {
             // Appending one newline makes the file one byte longer than the manifest lists; a
             // listed 500 bytes becomes 501 on disk.
             morva::testing::writeFile(d + "/" + layoutName, fileText(d + "/" + layoutName) + "\n");
         },
         [&](const std::string& d) {
             // Read after the break, so size is the new length and size - 1 is the length the
             // manifest still lists.
             const auto size = std::filesystem::file_size(d + "/" + layoutName);
             return "configuration invalid: packed_experts/layout.json size " + std::to_string(size) +
                    " != manifest " + std::to_string(size - 1);
         }},
        {"a layout of the listed size with other bytes",
         [&](const std::string& d) {
             // Relies on the layout text containing a newline.
             std::string layout = fileText(d + "/" + layoutName);
             // Swapping the newline for a space keeps the length, so the size check passes and
             // only the SHA comparison can refuse the file.
             layout[layout.find('\n')] = ' ';
             morva::testing::writeFile(d + "/" + layoutName, layout);
         },
         [](const std::string&) { return "configuration invalid: packed_experts/layout.json SHA mismatch"; }},
        {"a listed tokenizer file missing",
         [](const std::string& d) { std::filesystem::remove(d + "/tokenizer/tokenizer.json"); },
         [](const std::string& d) {
             // The expected text is built from the error type itself, with the full path and
             // ENOENT.
             return RepackError(E::FileStatFailed{d + "/tokenizer/tokenizer.json", ENOENT}).description();
         }},
        {"a listed file replaced by a symbolic link",
         [](const std::string& d) {
             // The content is unchanged and still reachable through the link, so this case can
             // fail only because the tool refuses to open a file through a link.
             std::filesystem::rename(d + "/tokenizer/tokenizer.json", d + "/elsewhere.json");
             std::filesystem::create_symlink(d + "/elsewhere.json", d + "/tokenizer/tokenizer.json");
         },
         [](const std::string& d) {
             return RepackError(E::FileOpenFailed{d + "/tokenizer/tokenizer.json", ELOOP}).description();
         }},
    };
    // Numbers the copies so no case reuses another's directory.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = copy("case" + std::to_string(n++));
        row.breakIt(dir);
        // Taken after the break and before the run, so the comparison below sees only what the
        // tool itself changed.
        const std::string receipt = fileText(dir + "/verified-install.json");
        std::string message;
        // If the tool throws nothing, message stays empty and the expectation below fails.
        try {
            VerifiedInstallTool::run({dir});
        } catch (const std::exception& e) {
            message = e.what();
        }
        // Built from dir because several expected messages embed the copy's path.
        const std::string expected = row.message(dir);
        if (row.prefixOnly) {
            // The strict length check requires the format library's own text to follow the prefix.
            EXPECT_TRUE(message.starts_with(expected) && message.size() > expected.size()) << message;
        } else {
            EXPECT_EQ(message, expected);
        }
        EXPECT_EQ(fileText(dir + "/verified-install.json"), receipt) << "a refusal leaves the receipt";
    }
}
