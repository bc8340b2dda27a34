// SPDX-License-Identifier: ISC
// SIGINT, SIGQUIT, SIGTERM and SIGHUP at random moments of both programs' work: Ctrl-C and
// Ctrl-Break end the run with "^C" (no line end) and exit code 3, SIGTERM and SIGHUP end it by the
// signal itself, and the file is whole (its old or its new text) every time.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int runsPerSignal = 50;
// Failures past the fifth still count in bad but print nothing: the first five have already failed
// the test, and a fault that hits all 200 runs would bury the log.
constexpr int describedFailures = 5;

struct SignalCase {
    int signal;
    bool interrupt;  // Ctrl-C or Ctrl-Break: "^C" and exit code 3; otherwise the end by the signal
};
// Both tests run through this table, but their closing figures compute the total as runsPerSignal
// * 4, so a fifth row needs that 4 changed as well.
constexpr SignalCase signalCases[] = {{SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}, {SIGHUP, false}};

// Standard error is compared whole, so a line end after "^C" or an extra message counts as a
// failure. For the other two signals a program that caught the signal and exited with a code of
// its own would fail too.
bool EndedAsPromised(const e2e::RunResult& result, const SignalCase& c) {
    if (c.interrupt) return result.exited && result.exitCode == 3 && result.err == "^C" && result.out.empty();
    return result.signal == c.signal && result.err.empty() && result.out.empty();
}

std::string DescribeRun(const e2e::RunResult& result) {
    return e2e::Describe(result) + ", stdout \"" + result.out + "\", stderr \"" + result.err + "\"";
}

e2e::RunOptions Stamping(const std::string& message) {
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=" + message};
    return options;
}

TEST(Signals, XmervikAtRandomMoments) {
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    const std::string file = dir / "sig.txt";
    const fault::KeywordText text = fault::MakeKeywordText(256 * 1024);
    // Counted up before each run, warm-ups and the last run included. Were a message used twice in
    // a row, the old and new text would be equal and isNew would hold for a run that wrote
    // nothing.
    std::uint64_t runNumber = 0;
    std::string current = text.With(fault::KeywordVariant(runNumber));
    e2e::WriteBytes(file, current);

    std::vector<std::int64_t> durations;
    for (int i = 0; i < 5; ++i) {
        Clock::time_point start = Clock::now();
        std::string message = fault::KeywordVariant(++runNumber);
        e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, Stamping(message));
        ASSERT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
        current = text.With(message);
        durations.push_back(fault::MicrosecondsSince(start));
    }
    std::sort(durations.begin(), durations.end());
    // The median of five sorted times: 900, 1000, 1100, 1300 and 9000 us give 1100, so one slow
    // start does not stretch the window. The times include starting the process, while the delay
    // below counts from a later point, so some signals can come after the work is done.
    const std::int64_t window = durations[2];

    int bad = 0, asPromised = 0, endedFirst = 0;
    for (const SignalCase& c : signalCases) {
        SCOPED_TRACE(strsignal(c.signal));
        for (int run = 0; run < runsPerSignal; ++run) {
            std::string message = fault::KeywordVariant(++runNumber);
            std::string next = text.With(message);
            e2e::Child child(fault::xmervikProgram, {file}, Stamping(message));
            // The moment counts from the point where the program's signal handling stands (a run that
            // is over by then is simply done).
            e2e::WaitUntil([&] { return fault::HandlesSignals(child.Pid()) || !child.Running(); }, 30s, fault::fastPoll);
            fault::SleepUs(fault::RandomBetween(random, 0, window));
            child.Signal(c.signal);
            e2e::RunResult result = child.Wait();
            // Read only after Wait, when the program can no longer change the file. A file that
            // cannot be read gives an empty optional, which equals neither text and so counts as
            // not whole.
            std::optional<std::string> now = fault::TryReadBytes(file);
            bool isNew = now == next;
            bool whole = isNew || now == current;
            bool promised = EndedAsPromised(result, c);
            // The signal came too late: a normal end is accepted only with the new text in place,
            // so exit code 0 over the old text is bad.
            bool ended = result.exited && result.exitCode == 0 && result.out.empty() && result.err.empty() && isNew;
            if (!whole || !(promised || ended)) {
                if (++bad <= describedFailures) {
                    ADD_FAILURE() << "run " << run << ": " << DescribeRun(result) << (whole ? "" : ", file not whole");
                }
            }
            // Counted even when the file was not whole, so this count, endedFirst and bad can add
            // up to more than the number of runs.
            asPromised += promised;
            endedFirst += ended;
            // A run stopped before its rewrite leaves the earlier text, which the next run must
            // then be judged against.
            if (isNew) current = next;
        }
    }
    std::string message = fault::KeywordVariant(++runNumber);
    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, Stamping(message));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_TRUE(fault::TryReadBytes(file) == text.With(message));
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"}) << "the last run clears any copy";
    fault::Figure("signals xmervik: %d runs signalled within %lld us (SIGINT, SIGQUIT, SIGTERM, SIGHUP; ended by "
                  "the signal %d, done before it %d), %d bad",
                  runsPerSignal * 4, static_cast<long long>(window), asPromised, endedFirst, bad);
}

TEST(Signals, MervikAtRandomMoments) {
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(256 * 1024, 0.5, "the signal test");
    const std::uint64_t size = daemon.Keep(file, text);

    const std::int64_t cycleUs = fault::MeasureCycleMicroseconds(daemon, size);
    // A cycle time of 0 would make every delay below 0 and test the start-up alone.
    ASSERT_GT(cycleUs, 0) << "the daemon completes cycles";

    int bad = 0;
    std::uint64_t cycles = 0;
    for (const SignalCase& c : signalCases) {
        SCOPED_TRACE(strsignal(c.signal));
        for (int run = 0; run < runsPerSignal; ++run) {
            e2e::Child child(daemon.program, {}, {});
            // No way out for a program that has ended, unlike the test above: the daemon is
            // expected to run until it is signalled.
            ASSERT_TRUE(e2e::WaitUntil([&] { return fault::HandlesSignals(child.Pid()); }, 30s, fault::fastPoll));
            // From the start-up (the configuration is still being read) to the third cycle.
            fault::SleepUs(fault::RandomBetween(random, 0, 3 * cycleUs));
            // Taken before the signal, while the process is there to be asked. The division drops
            // an unfinished cycle: 2.7 times size written counts as 2.
            cycles += fault::BytesWritten(child.Pid()) / size;
            child.Signal(c.signal);
            e2e::RunResult result = child.Wait();
            std::optional<std::string> now = fault::TryReadBytes(file);
            // The file passes from one daemon to the next and its message is not known here, so
            // the text is checked with Holds instead of against an old and a new version.
            bool whole = now && text.Holds(*now);
            if (!whole || !EndedAsPromised(result, c)) {
                if (++bad <= describedFailures) {
                    ADD_FAILURE() << "run " << run << ": " << DescribeRun(result) << (whole ? "" : ", file not whole");
                }
            }
        }
    }
    fault::Figure("signals mervik: %d runs signalled within 3 cycles of %lld us (SIGINT, SIGQUIT, SIGTERM, SIGHUP; "
                  "%llu cycles completed), %d bad",
                  runsPerSignal * 4, static_cast<long long>(cycleUs), static_cast<unsigned long long>(cycles), bad);
}

}  // namespace
