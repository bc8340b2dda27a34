// SPDX-License-Identifier: ISC
// The daemon at UPDATEINTERVAL=0 on ten files of every shape for a minute: its resident memory and
// its open descriptors stay flat (the measures after the warm-up equal those at the end), and every
// file is correct at the end. The worker runs at idle priority, so the number of cycles depends on
// what else the machine does; it is reported, not required.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto runTime = 60s;
constexpr auto warmUp = 10s;
constexpr std::size_t residentSlackKb = 64;  // page-sized noise, far below one line buffer per cycle

struct Target {
    std::string name;
    std::string initial;         // the bytes written before the daemon starts
    fault::MarkedText expected;  // what every cycle leaves
};

std::string Lines(const std::string& tag, int count, const char* end) {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + " line " + std::to_string(i) + end;
    return text;
}

std::vector<Target> MakeTargets() {
    std::vector<Target> targets;
    auto add = [&](std::string name, std::string initial, std::string before, std::string after) {
        targets.push_back({std::move(name), std::move(initial), fault::MarkedText{std::move(before), std::move(after)}});
    };
    fault::MarkedText steady = fault::MakeMarkedText(64 * 1024, 0.5, "the steady file");
    add("steady.txt", steady.With(fault::initialMessage), steady.before, steady.after);
    fault::MarkedText big = fault::MakeMarkedText(1024 * 1024, 0.9, "the big file");
    add("big.txt", big.With(fault::initialMessage), big.before, big.after);
    add("lf.txt", Lines("lf", 200, "\n") + "MARK first\n" + Lines("mid", 100, "\n") + "MARK second\n" + Lines("end", 50, "\n"),
        Lines("lf", 200, "\r\n"), Lines("mid", 100, "\r\n") + Lines("end", 50, "\r\n"));
    add("nomarker.txt", Lines("plain", 300, "\r\n"), Lines("plain", 300, "\r\n"), "");
    add("empty.txt", "", "", "");
    add("first.txt", "MARK at the top\r\n" + Lines("below", 100, "\r\n"), "", Lines("below", 100, "\r\n"));
    add("noend.txt", Lines("a", 50, "\r\n") + "MARK here\r\nthe last line without an end",
        Lines("a", 50, "\r\n"), "the last line without an end\r\n");
    add("cr.txt", "car\rriage\r\r\nMARK \rx\r\nre\rturns\r\n", "carriage\r\n", "returns\r\n");
    // A line just short of the line buffer. (A file with a line of 61440 characters or more is left
    // as it stands.)
    add("long.txt", std::string(61000, 'x') + "\nMARK there\n", std::string(61000, 'x') + "\r\n", "");
    add("ctrlz.txt", Lines("z", 20, "\r\n") + "MARK z\r\n\x1a", Lines("z", 20, "\r\n"), "");
    return targets;
}

struct Measure {
    std::size_t residentKb;
    std::size_t descriptors;
};

// With every directory's lock held the daemon finds each file busy and goes on to the next, cycle
// after cycle: a state that is the same in every cycle. It holds a directory's descriptors only
// for the moment of a try, so the fewest descriptors among many samples are those it keeps.
Measure MeasureQuiet(e2e::Child& child, const std::vector<std::string>& directories) {
    constexpr int samples = 200;
    fault::Quiet quiet(directories);
    bool trying = e2e::WaitUntil([&] {
        for (const std::string& directory : directories) {
            if (e2e::HasOpen(child.Pid(), directory)) return true;
        }
        return false;
    }, 30s, fault::fastPoll);
    EXPECT_TRUE(trying) << "the daemon comes to try a directory";
    std::size_t descriptors = fault::OpenDescriptors(child.Pid());
    for (int i = 0; i < samples; ++i) {
        descriptors = std::min(descriptors, fault::OpenDescriptors(child.Pid()));
        fault::SleepUs(500);
    }
    return {fault::ResidentKb(child.Pid()), descriptors};
}

TEST(Endurance, MervikOnTenFilesForAMinute) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::vector<std::string> directories = {dir / "a", dir / "b"};
    for (const std::string& directory : directories) ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::vector<Target> targets = MakeTargets();
    ASSERT_EQ(targets.size(), 10u);
    std::vector<std::string> paths;
    std::uint64_t bytesPerCycle = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        paths.push_back(directories[i % 2] + "/" + targets[i].name);
        e2e::WriteBytes(paths.back(), targets[i].initial);
        bytesPerCycle += targets[i].expected.With(fault::initialMessage).size();
    }
    daemon.Configure(paths);

    Clock::time_point start = Clock::now();
    e2e::Child child(daemon.program, {}, {});
    std::size_t highestResident = 0, highestDescriptors = 0;
    auto sampleUntil = [&](Clock::time_point until) {
        while (Clock::now() < until && child.Running()) {
            highestResident = std::max(highestResident, fault::ResidentKb(child.Pid()));
            highestDescriptors = std::max(highestDescriptors, fault::OpenDescriptors(child.Pid()));
            e2e::SleepMs(100);
        }
    };
    sampleUntil(start + warmUp);
    Measure afterWarmUp = MeasureQuiet(child, directories);
    std::uint64_t warmUpCycles = fault::BytesWritten(child.Pid()) / bytesPerCycle;
    std::size_t warmUpHighest = highestResident;
    sampleUntil(start + runTime);
    ASSERT_TRUE(child.Running()) << "the daemon runs the whole time";
    std::uint64_t cycles = fault::BytesWritten(child.Pid()) / bytesPerCycle;
    Measure atEnd = MeasureQuiet(child, directories);

    EXPECT_EQ(atEnd.descriptors, afterWarmUp.descriptors) << "no descriptor leaks";
    EXPECT_LE(atEnd.residentKb, afterWarmUp.residentKb + residentSlackKb) << "no memory leaks";
    EXPECT_LE(highestResident, warmUpHighest + residentSlackKb);
    EXPECT_GT(cycles, warmUpCycles) << "cycles go on after the warm-up";
    {
        fault::Quiet quiet(directories);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            std::string bytes = e2e::ReadBytes(paths[i]);
            EXPECT_NE(bytes, targets[i].initial) << "rewritten";
            EXPECT_TRUE(targets[i].expected.Holds(bytes));
        }
        for (std::size_t d = 0; d < directories.size(); ++d) {
            std::vector<std::string> names;
            for (std::size_t i = d; i < targets.size(); i += 2) names.push_back(targets[i].name);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(e2e::ListDirectory(directories[d]), names) << "no copy left between rewrites";
        }
        child.Kill();
    }
    fault::Figure("endurance mervik: 60 s on ten files (%.1f MB a cycle), %llu cycles; resident memory %zu kB after "
                  "the %lld s warm-up, %zu kB at the end (highest %zu kB); open descriptors %zu and %zu (highest %zu); "
                  "%d bad",
                  static_cast<double>(bytesPerCycle) / 1e6, static_cast<unsigned long long>(cycles),
                  afterWarmUp.residentKb, static_cast<long long>(warmUp.count()), atEnd.residentKb, highestResident,
                  afterWarmUp.descriptors, atEnd.descriptors, highestDescriptors, fault::FailedChecks());
}

}  // namespace
