// SPDX-License-Identifier: ISC
// The daemon's cycle on real files in a temporary directory, with a fixed uptime.
#include "daemon/cycle.h"

#include "common/formatter.h"
#include "common/line_file.h"
#include "platform/seam.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using scratch::ReadBytes;
using scratch::WriteBytes;

class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        zeroFill = true;
        std::memset(&config, 0, sizeof config);
        std::strcpy(config.messageText, "Up %u days %2u:%2u:%2u.%3u");
        std::strcpy(config.idString, "Up ");
    }
    void AddFile(const std::string& name) {
        std::strcpy(config.fileNames[config.fileCount++], (dir + "/" + name).c_str());
    }
    std::string Rewritten(const std::string& before) {
        AddFile("sig.txt");
        WriteBytes(dir + "/sig.txt", before);
        Refusal refusal;
        EXPECT_TRUE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
        return ReadBytes(dir + "/sig.txt");
    }

    scratch::TempDir scratchDir;
    const std::string dir = scratchDir.Path();
    DaemonConfig config;
    UptimeParts parts{7, 8, 9, 10, 3};  // 3 days 10:09:08.007
    Rewrite rewrite;
    std::vector<char> lineStorage = std::vector<char>(lineCapacity);
    std::span<char> line{lineStorage};
};

TEST_F(Cycle, MarkerLinesGiveWayToOneMessage) {
    struct Case { const char* name; const char* idString; const char* before; const char* after; };
    const Case cases[] = {
        {"marker replaced in place", "Up ", "Jane\nUp 1 days\nmail\n",
         "Jane\r\nUp 3 days 10:09:08.007\r\nmail\r\n"},
        {"several markers: message at the first", "Up ", "Up old\nJane\nUp older\n",
         "Up 3 days 10:09:08.007\r\nJane\r\n"},
        {"no marker: message appended", "uptime:", "Jane\nmail", "Jane\r\nmail\r\nUp 3 days 10:09:08.007\r\n"},
        {"marker anywhere in the line", "days", "a\nsince 2 days ago\n", "a\r\nUp 3 days 10:09:08.007\r\n"},
        {"letter case counts", "UP ", "up 1\nUp 1\n", "up 1\r\nUp 1\r\nUp 3 days 10:09:08.007\r\n"},
        {"empty marker is found nowhere", "", "Up 1\n", "Up 1\r\nUp 3 days 10:09:08.007\r\n"},
        {"empty file becomes the message", "Up ", "", "Up 3 days 10:09:08.007\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.fileCount = 0;
        std::strcpy(config.idString, c.idString);
        EXPECT_EQ(Rewritten(c.before), c.after);
    }
}

TEST_F(Cycle, MessageFormatEdges) {
    struct Case { const char* name; const char* format; std::string after; };
    const Case cases[] = {
        {"empty format gives an empty line", "", "a\r\n\r\n"},
        {"line end escape splits the message", "Up\\nnext", "a\r\nUp\r\nnext\r\n"},
        {"cut after 256 characters", "%300u", "a\r\n" + std::string(256, '0') + "\r\n"},
        {"a zero byte ends the message", "Up\\0 more\\26", "a\r\nUp\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.fileCount = 0;
        std::strcpy(config.messageText, c.format);
        std::strcpy(config.idString, "zzz");
        EXPECT_EQ(Rewritten("a\n"), c.after);
    }
}

// A line of 61439 characters is kept whole; one of 61440 fills the line buffer and leaves the file.
TEST_F(Cycle, TheLongestLineKeptIsOneShortOfTheBuffer) {
    AddFile("sig.txt");
    const std::string path = dir + "/sig.txt";
    for (std::size_t length : {lineCapacity - 1, lineCapacity}) {
        SCOPED_TRACE(length);
        const std::string text = "Up 1\n" + std::string(length, 'x') + "\n";
        WriteBytes(path, text);
        Refusal refusal;
        const bool kept = length < lineCapacity;
        EXPECT_EQ(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal), kept);
        EXPECT_EQ(rewrite.failure.why, kept ? LeftAlone::None : LeftAlone::LineTooLong);
        EXPECT_TRUE(ReadBytes(path) == (kept ? "Up 3 days 10:09:08.007\r\n" + std::string(length, 'x') + "\r\n" : text));
    }
}

TEST_F(Cycle, EveryFileOfACycleGetsTheSameMessageAndAMissingOneIsSkipped) {
    config.offsetInDays = 100;
    AddFile("one.txt");
    AddFile("gone.txt");
    AddFile("two");
    AddFile("one.txt");  // named twice: rewritten twice, still one message line
    WriteBytes(dir + "/one.txt", "Up old\n");
    WriteBytes(dir + "/two", "x\n");
    UptimeClock clock;
    Refusal refusals[maxTargetFiles];
    RunCycle(rewrite, config, clock, (((2ULL * 24 + 1) * 60 + 2) * 60 + 3) * 1000 + 4, line, refusals);
    EXPECT_EQ(ReadBytes(dir + "/one.txt"), "Up 102 days 01:02:03.004\r\n");
    EXPECT_EQ(ReadBytes(dir + "/two"), "x\r\nUp 102 days 01:02:03.004\r\n");
    std::ifstream gone(dir + "/gone.txt");
    EXPECT_FALSE(gone.good()) << "a file deleted since start-up must not be made anew";
}

// The bytes this process has read through read(2) and its kin, from /proc/self/io; -1 where the
// kernel keeps no such count.
long long BytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// A file left for a line too long is remembered and left again without a read while it stays the
// same; once it changes (here: the line cut short), the next cycle rewrites it. The bytes the
// process reads show the memory at work: without it, the second cycle reads the whole file again.
TEST_F(Cycle, AFileLeftForWhatItHoldsIsLeftAgainUntilItChanges) {
    if (BytesReadByProcess() < 0) GTEST_SKIP() << "the kernel counts no bytes read (/proc/self/io)";
    AddFile("long.txt");
    const std::string path = dir + "/long.txt";
    const std::string text = "Up 1\n" + std::string(lineCapacity, 'x') + "\n";
    WriteBytes(path, text);
    Refusal refusal;
    long long before = BytesReadByProcess();
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(refusal.failure.why, LeftAlone::LineTooLong);
    const long long firstRead = BytesReadByProcess() - before;
    ASSERT_GE(firstRead, static_cast<long long>(lineCapacity)) << "the first cycle reads the line";
    before = BytesReadByProcess();
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(rewrite.failure.why, LeftAlone::LineTooLong);
    EXPECT_LT(BytesReadByProcess() - before, firstRead / 2) << "left again without reading it";
    EXPECT_EQ(ReadBytes(path), text);
    // Where the times have no sub-second part they cannot tell a change: the file is read again.
    SeamWholeSecondTimes(true);
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    before = BytesReadByProcess();
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_GE(BytesReadByProcess() - before, static_cast<long long>(lineCapacity)) << "read again";
    SeamReset();
    scratch::OverwriteInPlace(path, "Up 1\nshort\n");
    EXPECT_TRUE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(ReadBytes(path), "Up 3 days 10:09:08.007\r\nshort\r\n");
    EXPECT_EQ(refusal.failure.why, LeftAlone::None);
}

// A file left because its file system cannot exchange names is left again without being read
// while it is the same file, whatever it holds and even where its times cannot tell a change:
// the cause lies in the file system. Another file at the name (an editor's save by rename) is
// tried again.
TEST_F(Cycle, AFileSystemWithoutAnExchangeOfNamesIsRememberedForTheFile) {
    if (BytesReadByProcess() < 0) GTEST_SKIP() << "the kernel counts no bytes read (/proc/self/io)";
    AddFile("sig.txt");
    const std::string path = dir + "/sig.txt";
    std::string text = "Up 1\n";
    while (text.size() < 200000) text += "a line the daemon keeps as it is\n";
    WriteBytes(path, text);
    SeamWholeSecondTimes(true);
    SeamWithoutExchange(true);
    Refusal refusal;
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(refusal.failure.why, LeftAlone::NoExchange);
    text[5] = 'A';
    scratch::OverwriteInPlace(path, text);
    const long long before = BytesReadByProcess();
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(rewrite.failure.why, LeftAlone::NoExchange);
    EXPECT_LT(BytesReadByProcess() - before, static_cast<long long>(text.size() / 2)) << "left again without reading it";
    EXPECT_EQ(ReadBytes(path), text);
    SeamReset();
    WriteBytes(dir + "/sig.new", "Up 1\nsaved\n");
    ASSERT_EQ(std::rename((dir + "/sig.new").c_str(), path.c_str()), 0);
    EXPECT_TRUE(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
    EXPECT_EQ(ReadBytes(path), "Up 3 days 10:09:08.007\r\nsaved\r\n");
    EXPECT_EQ(refusal.failure.why, LeftAlone::None);
}

// The check gives the cycle's verdict, the first failure in the order the cycle meets them: the
// message is formatted where the cycle formats it (at the first marker line, else at the end), so
// a Ctrl-Z in it counts before what a later line holds and after what an earlier one does. The
// check changes nothing; the cycle then meets the same.
TEST_F(Cycle, TheCheckGivesTheCyclesVerdict) {
    using namespace std::string_literals;
    AddFile("sig.txt");
    const std::string path = dir + "/sig.txt";
    const std::string full(lineCapacity, 'x');
    struct Case { const char* name; const char* format; std::string bytes; LeftAlone why; };
    const Case cases[] = {
        {"rewritten", "Up %u", "a\nUp 1\n", LeftAlone::None},
        {"a zero byte ends the message", "Up\\0\\26", "Up 1\n", LeftAlone::None},
        {"a Ctrl-Z at the marker", "Up \\26", "a\nUp 1\n", LeftAlone::MessageNotWritable},
        {"a Ctrl-Z at the end", "Up \\26", "a\n", LeftAlone::MessageNotWritable},
        {"the marker before a line too long", "Up \\26", "Up 1\n" + full + "\n", LeftAlone::MessageNotWritable},
        {"a line too long before the marker", "Up \\26", full + "\nUp 1\n", LeftAlone::LineTooLong},
        {"a zero byte before the marker", "Up \\26", "a\0b\nUp 1\n"s, LeftAlone::LostText},
        {"a script", "Up \\26", "#!/bin/sh\nUp 1\n", LeftAlone::Script},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(config.messageText, c.format);
        WriteBytes(path, c.bytes);
        EXPECT_EQ(CheckTarget(rewrite, config.fileNames[0], config, parts, line).why, c.why) << "the check";
        EXPECT_TRUE(ReadBytes(path) == c.bytes) << "the check changes nothing";
        EXPECT_EQ(scratch::ListDirectory(dir), std::vector<std::string>{"sig.txt"});
        Refusal refusal;
        static_cast<void>(RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal));
        EXPECT_EQ(rewrite.failure.why, c.why) << "the cycle";
    }
}

TEST(Ticks, PauseArithmetic) {
    struct Case { std::uint16_t slice; std::uint16_t interval; std::uint16_t perSecond; std::uint32_t ticks; std::uint32_t msecs; };
    const Case cases[] = {
        {32, 60, 31, 1860, 1860 * 31},          // 60 s last about 57.7 s
        {100, 300, 10, 3000, 3000 * 99},
        {32, 3600, 31, 111600, 111600 * 31},    // beyond 65535 ticks, without loss
        {1001, 60, 0, 0, 0},                    // a slice above a second: no pause at all
        {1, 60, 1000, 60000, 0},                // a tick of 0 ms
        {32, 0, 31, 0, 0},                      // interval 0: the next cycle at once
        {2, 65535, 500, 32767500, 32767500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slice " << c.slice << " interval " << c.interval);
        std::uint16_t perSecond = TicksPerSecond(c.slice);
        EXPECT_EQ(perSecond, c.perSecond);
        std::uint32_t ticks = PauseTicks(perSecond, c.interval);
        EXPECT_EQ(ticks, c.ticks);
        EXPECT_EQ(TickMilliseconds(ticks, c.slice), c.msecs);
    }
}

// At minute 26 a %c makes a Ctrl-Z: the file is left for that cycle, not remembered, and the next
// cycle's message is written.
TEST_F(Cycle, MessageWithACtrlZLeavesTheFileForThatCycle) {
    AddFile("sig.txt");
    const std::string path = dir + "/sig.txt";
    std::strcpy(config.messageText, "Up %c");
    WriteBytes(path, "Up 1\r\n");
    Refusal refusal;
    UptimeParts atMinute26{};
    atMinute26.days = 26;
    EXPECT_FALSE(RewriteTarget(rewrite, config.fileNames[0], config, atMinute26, line, refusal));
    EXPECT_EQ(rewrite.failure.why, LeftAlone::MessageNotWritable);
    EXPECT_EQ(refusal.failure.why, LeftAlone::None) << "not remembered";
    EXPECT_EQ(ReadBytes(path), "Up 1\r\n");
    UptimeParts later{};
    later.days = 'A';
    EXPECT_TRUE(RewriteTarget(rewrite, config.fileNames[0], config, later, line, refusal));
    EXPECT_EQ(ReadBytes(path), "Up A\r\n");
}
}  // namespace
