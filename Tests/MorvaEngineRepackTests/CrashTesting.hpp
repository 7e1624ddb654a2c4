#pragma once
// Kills an installing process at chosen points and resumes until the install is finished: the
// finished directory must equal one made without interruption, byte for byte. With overwrite,
// every install replaces an older, damaged install of the same source at the same path (its
// receipt naming the output), so the kills also strike around the swap, and a resume must tell
// the model it promoted from the one it replaces.

#include "InstallTesting.hpp"
#include "Platform/Sha256.hpp"
#include "Support/BuiltProgram.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

extern char** environ;

namespace morva::testing {

struct KillPoint {
    std::optional<uint64_t> afterBodyBytes;             // once the hub has sent this many body bytes
    std::optional<std::chrono::microseconds> afterTime; // or this long after the start
    std::optional<std::string> atRequestFor;            // or when the hub is asked for this file
};

// Every regular file below `dir` with the digest of its bytes.
inline std::map<std::string, std::string> treeDigests(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : treeContents(dir))
        out[path] = Sha256::hex(bytes);
    return out;
}

// The file that marks the older model an overwrite install replaces.
inline constexpr const char* oldModelMarker = "old-model-marker";

// Runs the install child until it exits or the kill point strikes. Returns true when it was killed.
inline bool runChildUntilKilled(InstallHub& hub, const std::string& output, bool resume, bool overwrite,
                                const KillPoint& point) {
    const std::string program = test::builtProgram("repack_install_child");
    const auto resolve = hub.hub.transportOptions().resolveEntries;
    std::string mode = resume ? "resume" : "fresh";
    if (overwrite)
        mode = resume ? "resume-overwrite" : "overwrite";
    std::vector<std::string> args = {program, hub.hub.baseURL(), hub.hub.caFile(), output, mode};
    args.insert(args.end(), resolve.begin(), resolve.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::atomic<pid_t> child{0};
    std::atomic<bool> killed{false};
    const uint64_t startBytes = hub.hub.bodyBytesSent();
    if (point.afterBodyBytes) {
        const uint64_t threshold = startBytes + *point.afterBodyBytes;
        hub.hub.setBodyBytesHook([&, threshold](uint64_t sent) {
            if (sent >= threshold && child.load() != 0 && !killed.exchange(true))
                ::kill(child.load(), SIGKILL);
        });
    }
    if (point.atRequestFor) {
        hub.hub.setHook([&, file = "/" + *point.atRequestFor](const test::FakeHubRequest& request,
                                                              test::FakeHubResponse&) {
            if (request.target.ends_with(file) && child.load() != 0 && !killed.exchange(true))
                ::kill(child.load(), SIGKILL);
        });
    }
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return false;
    }
    child = pid;
    std::jthread timer;
    if (point.afterTime) {
        timer = std::jthread([&, delay = *point.afterTime](std::stop_token stop) {
            const auto deadline = std::chrono::steady_clock::now() + delay;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!stop.stop_requested() && !killed.exchange(true))
                ::kill(pid, SIGKILL);
        });
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timer.joinable()) {
        timer.request_stop();
        timer.join();
    }
    hub.hub.setBodyBytesHook({});
    hub.hub.setHook({});
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Brings the state beside `output` to a finished install, whatever a kill left there.
inline void recoverInstall(InstallHub& hub, const std::string& output, bool overwrite) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The new model is in place once the older one (marked) is gone.
        const bool promoted =
            std::filesystem::is_directory(output) && !std::filesystem::exists(output + "/" + oldModelMarker);
        const bool partial = std::filesystem::exists(output + ".partial");
        const bool checkpoint = std::filesystem::exists(output + ".resume.json");
        if (promoted && !partial && !checkpoint)
            return;
        InstallRun run;
        if (checkpoint && (partial || promoted)) {
            // A saved download, or one promoted before its checkpoint was removed: the resume
            // finishes it, and in the second case without asking the hub for anything. A saved
            // download with every range recorded downloads no range again.
            const auto saved = RemoteInstallCheckpoint::load(output + ".resume.json");
            uint64_t recorded = 0;
            for (const auto& r : saved.completedRanges)
                recorded += r.sourceBytes;
            hub.hub.clearRequests();
            run = runInstall(hub.options(output, true, overwrite));
            if (promoted) {
                EXPECT_TRUE(hub.hub.requests().empty()) << "the promoted install is not fetched again";
            } else if (recorded == saved.totalSourceBytes) {
                EXPECT_TRUE(weightRanges(hub.downloadedRanges()).empty()) << "nothing was missing";
            }
            if (!run.error) {
                EXPECT_FALSE(std::filesystem::exists(output + "/" + oldModelMarker))
                    << "a resume reported the install done over the model it was to replace";
            }
        } else if (partial || checkpoint) {
            // Killed before the first checkpoint: what is left is discarded.
            RemoteStreamingRepacker::discardPartial(output);
            continue;
        } else {
            run = runInstall(hub.options(output, false, overwrite));
        }
        if (run.error) {
            try {
                std::rethrow_exception(run.error);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "recovery failed: " << e.what();
                return;
            }
        }
    }
    ADD_FAILURE() << "no finished install after four attempts";
}

// An older install of the same source at `output`, as an overwrite finds it: installed there
// (so its receipt names `output`, the source and the commit), with one byte of a layer file
// changed since (the usual reason to overwrite) and the marker file.
inline void placeDamagedOlderInstall(InstallHub& hub, const std::string& output) {
    const InstallRun run = runInstall(hub.options(output));
    ASSERT_FALSE(run.error);
    flipByte(output + "/packed_experts/layer_01.bin", 100);
    morva::testing::writeFile(output + "/" + oldModelMarker, "old");
}

// The uninterrupted install at `reference`, its files with their digests (without the receipt,
// whose time differs between installs).
inline std::map<std::string, std::string> referenceInstall(InstallHub& hub, const std::string& reference) {
    EXPECT_FALSE(runChildUntilKilled(hub, reference, false, false, {}));
    auto expected = treeDigests(reference);
    EXPECT_FALSE(expected.empty());
    expected.erase("verified-install.json");
    return expected;
}

// The finished install at `output` against the reference's files.
inline void expectSameAsReference(const std::string& output,
                                  const std::map<std::string, std::string>& expected) {
    auto actual = treeDigests(output);
    actual.erase("verified-install.json");
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(std::filesystem::exists(output + "/verified-install.json"));
}

// Kills an overwrite of a damaged older install of the same source at the moment its run asks
// the hub for the tokenizer (every range recorded and the weights hashed, the swap not yet
// done), then resumes it: the new model must replace the damaged one, and nothing is downloaded
// again.
inline void killOverwriteBeforeTheSwapAndResume() {
    InstallHub hub;
    TempDir temp;
    const std::string reference = temp / "reference/model.vexlor";
    const auto expected = referenceInstall(hub, reference);
    const std::string output = temp / "run/model.vexlor";
    placeDamagedOlderInstall(hub, output);
    KillPoint point;
    point.atRequestFor = "tokenizer.json";
    ASSERT_TRUE(runChildUntilKilled(hub, output, false, true, point));
    ASSERT_TRUE(std::filesystem::exists(output + ".partial"));
    recoverInstall(hub, output, true);
    expectSameAsReference(output, expected);
}

// Kills the installing process at `points` random points (from `seed`), each followed by a
// recovery, and compares every result with an uninterrupted install. With `overwrite` each
// install replaces an older model (a copy of the reference with a marker file).
inline void killAndResumeAtRandomPoints(int points, uint64_t seed, bool overwrite = false) {
    InstallHub hub;
    TempDir temp;
    const std::string reference = temp / "reference/model.vexlor";
    const uint64_t bytesBefore = hub.hub.bodyBytesSent();
    const auto started = std::chrono::steady_clock::now();
    const auto expected = referenceInstall(hub, reference);
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const uint64_t totalBytes = hub.hub.bodyBytesSent() - bytesBefore;

    std::mt19937_64 random(seed);
    int kills = 0;
    for (int i = 0; i < points; ++i) {
        SCOPED_TRACE("kill point " + std::to_string(i));
        const std::string output = temp / ("run" + std::to_string(i) + "/model.vexlor");
        if (overwrite)
            placeDamagedOlderInstall(hub, output);
        KillPoint point;
        // Alternate between a point inside the transfers and one anywhere in the run's time,
        // which also reaches the hashing, finalization and promotion.
        if (i % 2 == 0)
            point.afterBodyBytes = random() % totalBytes;
        else
            point.afterTime = std::chrono::microseconds(random() % static_cast<uint64_t>(duration.count()));
        if (runChildUntilKilled(hub, output, false, overwrite, point))
            ++kills;
        // A second kill during the first resume, where there is one.
        if (std::filesystem::exists(output + ".resume.json") &&
            std::filesystem::exists(output + ".partial")) {
            KillPoint again;
            again.afterBodyBytes = random() % totalBytes;
            if (runChildUntilKilled(hub, output, true, overwrite, again))
                ++kills;
        }
        recoverInstall(hub, output, overwrite);
        expectSameAsReference(output, expected);
        std::filesystem::remove_all(temp / ("run" + std::to_string(i)));
    }
    EXPECT_GE(kills, points / 2) << "most points must strike before the install ends";
}

} // namespace morva::testing
