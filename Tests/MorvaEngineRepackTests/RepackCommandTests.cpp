// The installer's command line: the program itself for every form that needs no network, and
// the same command aimed at the fake hub for install, resume, discard and --verify-install.

#include "InstallTesting.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackCommand.hpp"
#include "Platform/JsonWriter.hpp"
#include "Platform/StandardizedPath.hpp"
#include "Support/BuiltProgram.hpp"
#include "Support/VexlorFixture.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// Declared so that posix_spawn can hand this process's own environment to the child program.
extern char** environ;

using namespace morva;
using namespace morva::testing;

namespace {

struct Outcome {
    // The status stays -1 when the spawn fails or the child ends without a normal exit.
    int status = -1;
    std::string out, err;
};

// Runs the installer program with `args`, standard output and error captured in files.
Outcome runProgram(const std::vector<std::string>& args, const std::string& workDir) {
    // The capture directory holds the out and err files and lives until both have been read back
    // below.
    TempDir capture;
    const std::string outPath = capture / "out", errPath = capture / "err";
    const std::string program = test::builtProgram("MorvaEngineRepack");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn needs mutable, null-terminated char pointers, so they point into the strings of
    // `all`, which must outlive the spawn.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File descriptors 1 and 2 of the child are opened on the capture files, truncated first, so
    // each run starts with empty output.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child runs in workDir, so relative outputs such as m.vexlor resolve there; this is why
    // the expected messages hold cwd + "/m.vexlor".
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    Outcome o;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal is reported as -1, which no row expects.
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The files are read only after waitpid, so they hold all of the child's output.
    o.out = fileText(outPath);
    o.err = fileText(errPath);
    return o;
}

// The command in this process, its output captured, installs aimed at `hub`.
Outcome runCommand(const std::vector<std::string>& args, const InstallHub* hub) {
    TempDir capture;
    std::vector<std::string> all = {"MorvaEngineRepack"};
    all.insert(all.end(), args.begin(), args.end());
    // UniqueFd closes both files when the function returns; O_CLOEXEC keeps them out of any
    // process started meanwhile.
    UniqueFd out(::open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The factory ignores its optional string argument and sends every install to the fake hub
    // under the standardized path, passing resume and overwrite on in the order hub->options takes
    // them.
    RepackCommand::OptionsFactory factory = [hub](const std::string& dir, bool overwrite,
                                                  std::optional<std::string>, bool resume) {
        return hub->options(standardizedPath(dir), resume, overwrite);
    };
    Outcome o;
    o.status = RepackCommand::run(all, std::nullopt, out.get(), err.get(), factory);
    o.out = fileText(capture / "out");
    o.err = fileText(capture / "err");
    return o;
}

// Splits on newlines; a trailing newline yields no empty last element, so the three summary lines
// really are the final three.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The test below checks this text's length as 537 characters, so any edit here must also change
// that count.
const std::string usageText =
    "Usage:\n"
    "  MorvaEngineRepack --output <model.vexlor> [--overwrite] [--resume]\n"
    "  MorvaEngineRepack --discard-partial --output <model.vexlor>\n"
    "  MorvaEngineRepack --verify-install --input-vexlor <model.vexlor>\n"
    "  MorvaEngineRepack --help\n"
    "\n"
    "The installer streams the supported Gemma 4 checkpoint from Hugging Face and\n"
    "repackages it without materializing the source checkpoint on disk. Set HF_TOKEN\n"
    "only if Hugging Face requests authentication. A cancelled or interrupted\n"
    "download can be continued with --resume or removed with --discard-partial.";

} // namespace

TEST(RepackCommandLine, FormsRefusalsAndStatuses) {
    ASSERT_EQ(usageText.size(), 537u);
    EXPECT_EQ(RepackCommand::usage, usageText);
    TempDir work;
    // The work directory's physical path is what the child reports once it has changed into it, so
    // expected messages are built from it rather than from work.path().
    const std::string cwd = Posix::physicalPath(work.path());
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // A refusal writes only to stderr: "error: ", the message, a blank line, then the usage text
    // and a newline; every refusal row exits with status 2.
    auto refused = [](const std::string& message) { return "error: " + message + "\n\n" + usageText + "\n"; };
    // --help wins over a valid --output, but an unknown argument is refused even beside --help.
    // Failures after parsing exit 1 with the prefix of their form. With two --output values the
    // later one is used, as the m.vexlor message shows.
    const Row rows[] = {
        {{"--help"}, 0, usageText + "\n", ""},
        {{"--output", "m.vexlor", "--help"}, 0, usageText + "\n", ""},
        {{}, 2, "", refused("missing required argument: --output")},
        {{"--output"}, 2, "", refused("missing value for --output")},
        {{"--bogus", "--help"}, 2, "", refused("unknown argument: --bogus")},
        {{"--output=m"}, 2, "", refused("unknown argument: --output=m")},
        {{"--resume", "--discard-partial", "--output", "m"},
         2,
         "",
         refused("--resume and --discard-partial are mutually exclusive")},
        {{"--discard-partial", "--output", "m", "--overwrite"},
         2,
         "",
         refused("--discard-partial only accepts --output")},
        {{"--discard-partial"}, 2, "", refused("missing required argument: --output")},
        {{"--verify-install", "--input-vexlor", "m", "--output", "m"},
         2,
         "",
         refused("verification accepts only --input-vexlor")},
        {{"--verify-install"}, 2, "", refused("missing required argument: --input-vexlor")},
        {{"--output", "m", "--input-vexlor", "m"},
         2,
         "",
         refused("--input-vexlor requires --verify-install")},
        {{"--discard-partial", "--output", "m.vexlor"},
         1,
         "",
         "discard failed: no resumable install state exists for " + cwd + "/m.vexlor.resume.json\n"},
        {{"--verify-install", "--input-vexlor", "absent"},
         1,
         "",
         "verification failed: open(" + cwd + "/absent) failed: errno " + std::to_string(ENOENT) + "\n"},
        {{"--output", "first", "--output", "m.vexlor", "--resume"},
         1,
         "",
         "install failed: no resumable install state exists for " + cwd + "/m.vexlor.resume.json\n"},
    };
    // Every row spawns a fresh program in the same work directory; the joined arguments in the
    // trace name the failing row.
    for (const auto& row : rows) {
        std::string joined;
        for (const auto& a : row.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Outcome o = runProgram(row.args, work.path());
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.out, row.out);
        EXPECT_EQ(o.err, row.err);
    }
}

TEST(RepackCommandLine, ProgressLinesAreCompactJson) {
    using P = ModelInstallProgress;
    // Progress lines are "PROGRESS " plus compact JSON with sorted keys and a newline.
    // CheckingDisk emits only its phase, not the disk requirement it carries.
    EXPECT_EQ(
        RepackCommand::progressLine(P{P::CopyingPayload{10, 20, 30}}),
        "PROGRESS {\"downloadedBytes\":20,\"phase\":\"copying\",\"reusedBytes\":10,\"totalBytes\":30}\n");
    EXPECT_EQ(RepackCommand::progressLine(P{P::CheckingDisk{DiskSpaceRequirement{"/x", 1, 2}}}),
              "PROGRESS {\"phase\":\"checkingDisk\"}\n");
    EXPECT_EQ(RepackCommand::progressLine(P{P::HashingOutput{"packed_experts/layer_00.bin"}}),
              "PROGRESS {\"file\":\"packed_experts\\/layer_00.bin\",\"phase\":\"hashing\"}\n");
    // Invalid UTF-8 in a file name yields no line at all, not an escaped one.
    EXPECT_EQ(RepackCommand::progressLine(P{P::HashingOutput{"bad \xff utf-8"}}), std::nullopt);
}

TEST(RepackCommandLine, InstallResumeDiscardAndVerifyThroughTheCommand) {
    InstallHub hub;
    TempDir temp;
    const std::string dir = temp / "gemma.vexlor";

    // An interrupted install, continued with --resume.
    InstallRun interrupted = runInstall(hub.options(dir), stopAfterDownloading(400000));
    ASSERT_TRUE(interrupted.error);
    Outcome resumed = runCommand({"--output", dir, "--resume"}, &hub);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    auto out = lines(resumed.out);
    ASSERT_GE(out.size(), 4u);
    // The final three lines are the summary; every line before them must be a progress line.
    EXPECT_EQ(out[out.size() - 3], "Installed Gemma 4 26B-A4B IT 4-bit");
    EXPECT_EQ(out[out.size() - 2], std::string("Source revision: ") + testCommit);
    EXPECT_EQ(out[out.size() - 1], "Model: " + standardizedPath(dir));
    std::vector<std::string> phases;
    // The bound i + 3 < size leaves out the three summary lines.
    for (size_t i = 0; i + 3 < out.size(); ++i) {
        ASSERT_TRUE(out[i].starts_with("PROGRESS ")) << out[i];
        const std::string body = out[i].substr(9);
        auto object = nlohmann::json::parse(body);
        // Writing the parsed object back out, compact with slashes escaped, must give the same
        // bytes, so each line is already in this one canonical form.
        EXPECT_EQ(writeJson(object, {.pretty = false, .escapeSlashes = true}), body)
            << "compact, slashes escaped";
        phases.push_back(object["phase"]);
    }
    EXPECT_EQ(phases.front(), "metadata");
    EXPECT_EQ(phases.back(), "finalizing");

    // Verification rewrites the receipt; the model store then trusts it.
    const std::string receiptBefore = fileText(dir + "/verified-install.json");
    // Verify and discard run with a null hub, so they must never call the options factory, which
    // would dereference it.
    Outcome verified = runCommand({"--verify-install", "--input-vexlor", dir}, nullptr);
    ASSERT_EQ(verified.status, 0) << verified.err;
    auto manifest = nlohmann::json::parse(fileText(dir + "/manifest.json"));
    // The expected byte count is manifest.json's own size plus each listed file's size; the file
    // count is the manifest entries plus one for manifest.json itself.
    uint64_t bytes = fileText(dir + "/manifest.json").size();
    for (const auto& [path, entry] : manifest["files"].items())
        bytes += entry["size"].get<uint64_t>();
    EXPECT_EQ(verified.out, "Verified " + std::to_string(manifest["files"].size() + 1) + " files (" +
                                std::to_string(bytes) + " bytes)\nReceipt: " + standardizedPath(dir) +
                                "/verified-install.json\n");
    auto receipt = nlohmann::json::parse(fileText(dir + "/verified-install.json"));
    EXPECT_EQ(receipt["toolVersion"], "MorvaEngineRepack verify-install");
    EXPECT_EQ(receipt["modelDirectoryPath"], standardizedPath(dir));
    // A temporary file left behind by the receipt rewrite would raise this entry count above 14.
    EXPECT_EQ(listTree(dir).size(), 14u) << "no temporary left beside the receipt";
    static auto device = ComputeDevice::create({.threads = 1});
    // The sizeCheckTrustedReceipt policy only checks sizes, relying on the receipt that
    // verification has just rewritten.
    Model model = Model::load(dir, device, tinyArchConfig(), ExpertStreamingMode::pread(8),
                              ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
    EXPECT_EQ(model.integrityPolicy(), ModelIntegrityPolicy::sizeCheckTrustedReceipt);

    // Stray entries are reported, never fatal; the tokenizer folder and a top-level .DS_Store are not.
    morva::testing::writeFile(dir + "/stray.txt", "x");
    morva::testing::writeFile(dir + "/.DS_Store", "x");
    morva::testing::writeFile(dir + "/packed_experts/.DS_Store", "x");
    morva::testing::writeFile(dir + "/tokenizer/extra.json", "x");
    // The tool is called directly because its result exposes unexpectedEntries; the expected list
    // is sorted and keeps the nested .DS_Store but not the top-level one or the extra tokenizer
    // file.
    auto result = VerifiedInstallTool::run({dir});
    EXPECT_EQ(result.unexpectedEntries, (std::vector<std::string>{"packed_experts/.DS_Store", "stray.txt"}));

    // A flipped byte and a truncated layer file fail with the file's path; the receipt stays.
    const std::string receiptAfter = fileText(dir + "/verified-install.json");
    const std::string layer = dir + "/packed_experts/layer_01.bin";
    std::string original = fileText(layer);
    std::string flipped = original;
    // XOR with 1 flips the lowest bit of one byte, so the size is unchanged and only the SHA check
    // can fail; the layer file must be longer than 1000 bytes.
    flipped[1000] = static_cast<char>(flipped[1000] ^ 1);
    morva::testing::writeFile(layer, flipped);
    Outcome sha = runCommand({"--verify-install", "--input-vexlor", dir}, nullptr);
    EXPECT_EQ(sha.status, 1);
    EXPECT_EQ(sha.err,
              "verification failed: configuration invalid: packed_experts/layer_01.bin SHA mismatch\n");
    // Dropping one byte means the size check fails first, reporting the actual size against the
    // manifest's, such as 999 against 1000.
    morva::testing::writeFile(layer, original.substr(0, original.size() - 1));
    Outcome size = runCommand({"--verify-install", "--input-vexlor", dir}, nullptr);
    EXPECT_EQ(size.status, 1);
    EXPECT_EQ(size.err, "verification failed: configuration invalid: packed_experts/layer_01.bin size " +
                            std::to_string(original.size() - 1) + " != manifest " +
                            std::to_string(original.size()) + "\n");
    EXPECT_EQ(fileText(dir + "/verified-install.json"), receiptAfter);
    // The receipt differs from the one the install wrote, so the first successful verification did
    // rewrite it.
    EXPECT_NE(receiptAfter, receiptBefore);

    // A saved download discarded through the command.
    const std::string other = temp / "other.vexlor";
    ASSERT_TRUE(runInstall(hub.options(other), stopAfterDownloading(300000)).error);
    Outcome discarded = runCommand({"--discard-partial", "--output", other}, nullptr);
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    // The message repeats the path as given, and both the .partial data and the .resume.json state
    // are removed.
    EXPECT_EQ(discarded.out, "Discarded saved download for " + other + "\n");
    EXPECT_FALSE(std::filesystem::exists(other + ".partial"));
    EXPECT_FALSE(std::filesystem::exists(other + ".resume.json"));
}
