// SPDX-License-Identifier: ISC
#include "daemon/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Feeds WatchTarget sequences of cycle outcomes and checks what it reports after each one, then
// checks the exact text that FormatStatus and FormatChange build. The outcome constants below are
// the inputs of both tests, and the default-constructed one stands for a cycle that went well.
// What carries over from cycle to cycle sits in a TargetWatch, so the order of outcomes within a
// case matters.
constexpr RewriteFailure current{};
constexpr RewriteFailure busy{LeftAlone::Busy, EWOULDBLOCK};
constexpr RewriteFailure changed{LeftAlone::Changed, 0};
constexpr RewriteFailure readOnly{LeftAlone::NotWritable, 0};
constexpr RewriteFailure diskFull{LeftAlone::WriteFailed, ENOSPC};
// Shares its step with diskFull and differs only in the errno, which is what the "LL" case for
// differing words relies on.
constexpr RewriteFailure writeFailed{LeftAlone::WriteFailed, EIO};

// What each cycle's outcome makes the daemon say, cycle after cycle: "-" nothing, "L" left
// alone, "R" rewritten again.
TEST(Status, AFileIsToldOfOnlyWhenItsStateChanges) {
    // The string told has one character per entry of cycles, in the same order.
    struct Case { const char* name; std::vector<RewriteFailure> cycles; std::string told; };
    const Case cases[] = {
        {"current all along", {current, current, current}, "---"},
        {"made read-only, then writable again", {current, readOnly, readOnly, readOnly, current, current}, "-L--R-"},
        {"left from the first cycle on", {readOnly, readOnly}, "L-"},
        {"busy once is not told", {current, busy, current}, "---"},
        {"busy twice in a row is", {current, busy, busy, busy, current}, "--L-R"},
        {"changed once, busy once: neither told twice", {changed, busy, current}, "---"},
        {"changed twice in a row", {changed, changed}, "-L"},
        {"another reason is told", {readOnly, diskFull, diskFull}, "LL-"},
        {"another error of the same step is told when its words differ", {diskFull, writeFailed}, "LL"},
        {"busy after a lasting reason waits for its second cycle", {readOnly, busy, busy}, "L-L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh watch per case, because WatchTarget keeps its memory there and a case must not
        // start from the last one's state.
        TargetWatch watch;
        std::string told;
        for (const RewriteFailure& outcome : c.cycles) {
            switch (WatchTarget(watch, outcome)) {
                case TargetChange::None: told += '-'; break;
                case TargetChange::LeftAlone: told += 'L'; break;
                case TargetChange::RewrittenAgain: told += 'R'; break;
            }
        }
        EXPECT_EQ(told, c.told);
    }
}

std::string Text(const MessageLine& line) {
    // Takes exactly length characters, so the comparison does not depend on a terminator.
    return std::string(line.text, line.length);
}

TEST(Status, LinesAndStatusNameTheFilesAndTheirReasons) {
    DaemonConfig config{};
    config.fileCount = 3;
    CopyText(config.fileNames[0], WithTerminator("sig.txt"));
    CopyText(config.fileNames[1], WithTerminator("mail/work.sig"));
    // The escape byte is there to show that status text prints it as the four visible characters
    // \x1B.
    CopyText(config.fileNames[2], WithTerminator("odd\x1b.txt"));
    TargetWatch watches[maxTargetFiles] = {};

    MessageLine line;
    FormatStatus(line, config, watches);
    EXPECT_EQ(Text(line), "3 files: 3 current");

    // Sets the told reason directly instead of running cycles; the first file keeps its default
    // and is the one counted as current.
    watches[1].told = readOnly;
    watches[2].told = diskFull;
    line = MessageLine{};
    FormatStatus(line, config, watches);
    EXPECT_EQ(Text(line), "3 files: 1 current, 2 left alone: mail/work.sig: not writable; odd\\x1B.txt: disk full");

    struct Case { TargetChange change; bool journal; const char* text; };
    const Case cases[] = {
        {TargetChange::LeftAlone, false, "mervik: mail/work.sig: left alone: not writable"},
        {TargetChange::LeftAlone, true, "<4>mervik: mail/work.sig: left alone: not writable"},
        {TargetChange::RewrittenAgain, false, "mervik: mail/work.sig: rewritten again"},
        {TargetChange::RewrittenAgain, true, "<6>mervik: mail/work.sig: rewritten again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        line = MessageLine{};
        // readOnly is passed for RewrittenAgain too, and the expected text shows that the reason
        // is left out there.
        FormatChange(line, c.change, config.fileNames[1], readOnly, c.journal);
        EXPECT_EQ(Text(line), c.text);
    }
}

}  // namespace
