// SPDX-License-Identifier: ISC
// SIGKILL at even steps and at random moments while a file of a few megabytes is rewritten, again and again: after
// every kill the file holds its old or its new text byte for byte (never missing, empty, short or
// mixed), and a later run clears the copy a killed one left and succeeds.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int killsPerProgram = 300;
constexpr std::size_t fileBytes = 2 * 1024 * 1024;
constexpr int describedFailures = 5;  // the first bad cases are described, all are counted

e2e::RunOptions Stamping(const std::string& message) {
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=" + message};
    return options;
}

std::string DescribeFile(const std::optional<std::string>& bytes) {
    return bytes ? std::to_string(bytes->size()) + " bytes" : std::string("missing");
}

// The kill loop of both programs: each run is started, left for a time within the window and
// handed to the judge, which kills it and returns what was wrong (nothing for a good run). The
// first kills fall at even steps from the start to the end of the window, the others at random
// moments. The first bad runs are described, all are counted.
template <typename Start, typename Judge>
int KillAtRandomMoments(std::mt19937_64& random, std::int64_t window, Start start, Judge judge) {
    constexpr int evenSteps = 8;
    int bad = 0;
    for (int kill = 0; kill < killsPerProgram; ++kill) {
        std::unique_ptr<e2e::Child> child = start();
        fault::SleepUs(kill <= evenSteps ? window * kill / evenSteps : fault::RandomBetween(random, 0, window));
        std::string problem = judge(*child);
        if (!problem.empty() && ++bad <= describedFailures) ADD_FAILURE() << "kill " << kill << ": " << problem;
    }
    return bad;
}

TEST(CrashConsistency, XmervikKilledAtRandomMoments) {
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    const std::string file = dir / "big.txt";
    const std::string temp = dir / "big.$$$";
    const fault::KeywordText text = fault::MakeKeywordText(fileBytes);
    std::uint64_t runNumber = 0;
    std::string current = text.With(fault::KeywordVariant(runNumber));
    e2e::WriteBytes(file, current);

    // A run left to finish: the new text, and no copy left behind, whatever an earlier kill left.
    auto completeRun = [&] {
        std::string message = fault::KeywordVariant(++runNumber);
        std::string expected = text.With(message);
        Clock::time_point start = Clock::now();
        e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, Stamping(message));
        std::int64_t elapsed = fault::MicrosecondsSince(start);
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
        EXPECT_EQ(result.out + result.err, "");
        std::optional<std::string> now = fault::TryReadBytes(file);
        EXPECT_TRUE(now == expected) << "complete run: file of " << DescribeFile(now);
        EXPECT_FALSE(e2e::PathExists(temp)) << "a complete run leaves no copy";
        current = expected;
        return elapsed;
    };
    std::vector<std::int64_t> durations;
    for (int i = 0; i < 5; ++i) durations.push_back(completeRun());
    std::sort(durations.begin(), durations.end());
    // Kills fall anywhere from the start of the program to a little after its usual end.
    const std::int64_t window = durations[2] * 5 / 4;

    int oldText = 0, newText = 0, endedFirst = 0, copiesLeft = 0, clearedByRun = 0;
    std::string next;
    auto start = [&] {
        std::string message = fault::KeywordVariant(++runNumber);
        next = text.With(message);
        return std::make_unique<e2e::Child>(fault::xmervikProgram, std::vector<std::string>{file}, Stamping(message));
    };
    auto judge = [&](e2e::Child& child) {
        e2e::RunResult result = child.Kill();
        bool ended = result.exited && result.exitCode == 0;
        std::optional<std::string> now = fault::TryReadBytes(file);
        bool isOld = now == current;
        bool isNew = now == next;
        std::string problem;
        if (!(ended || result.signal == SIGKILL) || !(isOld || isNew) || (ended && !isNew)) {
            problem = "after up to " + std::to_string(window) + " us: " + e2e::Describe(result) + ", file of " +
                      DescribeFile(now) + " (old and new: " + std::to_string(current.size()) + ")";
            e2e::WriteBytes(file, current);  // the next kills count on their own
        }
        if (isNew) current = next;
        oldText += isOld;
        newText += isNew;
        endedFirst += ended;
        if (e2e::PathExists(temp)) {
            ++copiesLeft;
            // Every other time the next run is left to finish: it must clear the copy. Otherwise the
            // next killed run starts with the copy in its way.
            if (fault::RandomBetween(random, 0, 1) == 0) {
                completeRun();
                ++clearedByRun;
            }
        }
        return problem;
    };
    const int bad = KillAtRandomMoments(random, window, start, judge);
    completeRun();
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"big.txt"});
    fault::Figure("crash consistency xmervik: %d kills on a %.1f MB file within %lld us of the start (old text %d, "
                  "new text %d, ended before the kill %d, copy left %d, %d of them cleared by the next run), %d bad",
                  killsPerProgram, static_cast<double>(current.size()) / 1e6, static_cast<long long>(window), oldText,
                  newText, endedFirst, copiesLeft, clearedByRun, bad);
}

TEST(CrashConsistency, MervikKilledAtRandomMoments) {
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "big.txt";
    const std::string temp = dir / "big.$$$";
    const fault::MarkedText text = fault::MakeMarkedText(fileBytes, 0.75, "the crash test");
    const std::uint64_t size = daemon.Keep(file, text);

    const std::int64_t cycleUs = fault::MeasureCycleMicroseconds(daemon, size);
    ASSERT_GT(cycleUs, 0) << "the daemon completes cycles";

    int copiesLeft = 0;
    std::uint64_t cycles = 0;
    bool cycled = false;
    // Each run completes a cycle before the wait for the kill: the copy the last kill left is no
    // obstacle. The kill then falls anywhere in the next two cycles.
    auto start = [&] {
        fault::FileStamp before = fault::StampOf(file);
        auto child = std::make_unique<e2e::Child>(daemon.program, std::vector<std::string>{}, e2e::RunOptions{});
        e2e::WaitUntil([&] { return fault::StampOf(file) != before || !child->Running(); }, 30s, fault::fastPoll);
        cycled = fault::StampOf(file) != before;
        return child;
    };
    auto judge = [&](e2e::Child& child) {
        cycles += fault::BytesWritten(child.Pid()) / size;
        e2e::RunResult result = child.Kill();
        std::optional<std::string> now = fault::TryReadBytes(file);
        bool whole = now && text.Holds(*now);
        copiesLeft += e2e::PathExists(temp);
        if (cycled && result.signal == SIGKILL && whole) return std::string();
        if (!whole) e2e::WriteBytes(file, text.With(fault::initialMessage));  // the next kills count on their own
        return (cycled ? "" : "no cycle completed, ") + e2e::Describe(result) + ", file of " + DescribeFile(now) +
               (whole ? "" : ", not a whole version");
    };
    const int bad = KillAtRandomMoments(random, 2 * cycleUs, start, judge);

    // The last run clears the last copy: between two rewrites the directory holds no copy.
    fault::FileStamp before = fault::StampOf(file);
    e2e::Child child(daemon.program, {}, {});
    EXPECT_TRUE(e2e::WaitUntil([&] { return fault::StampOf(file) != before; }, 30s, fault::fastPoll));
    {
        fault::Quiet quiet({dir.Path()});
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"big.txt", "mervik", "mervik.CFG"}));
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
        child.Kill();
    }
    fault::Figure("crash consistency mervik: %d kills on a %.1f MB file within 2 cycles of %lld us (%llu cycles "
                  "completed, copy left %d, each cleared by the next run), %d bad",
                  killsPerProgram, static_cast<double>(size) / 1e6, static_cast<long long>(cycleUs),
                  static_cast<unsigned long long>(cycles), copiesLeft, bad);
}

}  // namespace
