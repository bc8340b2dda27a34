// SPDX-License-Identifier: ISC
// Every call a rewrite makes, failed in turn with every error it can give, through the platform's
// fault seam: once for the stamper's run and once for the first of two daemon cycles. The calls
// and their errors come from the seam's table, so a call added to the rewrite is covered without
// a change here. Whatever fails, the file holds its old bytes and the run says why, or its new
// bytes and the run says nothing failed; nothing but the file changes, and no copy stays at the
// temporary name unless removing it was the call that failed. The daemon's next cycle, the fault
// gone, rewrites the file, except after a failure it remembers: then it leaves the file without
// reading it, while the file stays the same.
#include "common/allowed.h"
#include "common/formatter.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "daemon/cycle.h"
#include "platform/seam.h"
#include "scratch.h"
#include "stamper/expand.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string oldText = "Jane\nUPTIMEMESSAGE Up 0\nmail\n";
const std::string stamped = "Jane\r\n[up] Up 0\r\nmail\r\n";

struct Counted {
    SeamOp op;
    std::uint64_t calls;
};

// The ways the file system may be, each a pass of every case. In every one the file's times are
// taken as unsettled, so that the wait for them (SysStatSettled) is always among the calls, and
// the run makes the same calls whenever the file was written.
struct Variant {
    const char* name;
    bool withoutUnnamedFiles;
    bool wholeSecondTimes;
};
constexpr Variant variants[] = {
    {"unnamed files", false, false},
    {"no unnamed files", true, false},
    {"whole-second times", false, true},
};

void Enter(const Variant& variant) {
    SeamReset();
    SeamFailFrom(SeamOp::SysTimesSettled, 1, EAGAIN);
    SeamWithoutUnnamedFiles(variant.withoutUnnamedFiles);
    SeamWholeSecondTimes(variant.wholeSecondTimes);
}

// Whether the case is one of the variant's own: the call whose answer the variant fixes.
bool FixedBy(const Variant& variant, SeamOp op) {
    return op == SeamOp::SysTimesSettled || (variant.withoutUnnamedFiles && op == SeamOp::SysCreateUnnamed);
}

// The causes a daemon may remember, as its owner is told: what the file holds, what the
// runner's rights cannot give a copy, and a file system that cannot exchange names.
bool OutlastsItsCycle(const RewriteFailure& failure) {
    switch (failure.why) {
        case LeftAlone::LineTooLong:
        case LeftAlone::LostText:
        case LeftAlone::Script:
        case LeftAlone::NoExchange: return true;
        case LeftAlone::AttributesNotKept: return failure.error == EPERM || failure.error == ENOTSUP;
        default: return false;
    }
}

// The calls of each operation in a run without faults.
std::vector<Counted> CountCalls(const Variant& variant, const std::function<void()>& run) {
    Enter(variant);
    run();
    std::vector<Counted> counted;
    for (const SeamOperation& operation : SeamOperations()) {
        const std::uint64_t calls = SeamCalls(operation.op);
        if (calls != 0) counted.push_back({operation.op, calls});
    }
    SeamReset();
    return counted;
}

struct FileState {
    std::string bytes;
    mode_t mode = 0;
    ino_t inode = 0;
};

FileState StateOf(const std::string& path) {
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) return {};
    return {scratch::ReadBytes(path), status.st_mode, status.st_ino};
}

std::string CaseName(const Variant& variant, const SeamOperation& operation, std::uint64_t nth, int error) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s call %llu fails with errno %d", variant.name, operation.name,
                  static_cast<unsigned long long>(nth), error);
    return text;
}

class EveryFault : public ::testing::Test {
protected:
    // A fresh file with the old text, mode 0640, and nothing beside it.
    void Fresh() {
        for (const std::string& entry : scratch::ListDirectory(dir.Path())) std::remove((dir / entry).c_str());
        scratch::WriteBytes(path, oldText, 0640);
    }
    // What lies beside the file: nothing, or a copy at the temporary name where its removal failed.
    void ExpectNothingBeside(bool removalFailed) {
        std::vector<std::string> names = scratch::ListDirectory(dir.Path());
        if (removalFailed && names.size() == 2 && names[0] == "sig.$$$") names.erase(names.begin());
        EXPECT_EQ(names, std::vector<std::string>{"sig.txt"});
    }

    scratch::TempDir dir;
    const std::string path = dir / "sig.txt";
    const std::span<const char> name{path.c_str(), path.size() + 1};
    int cases = 0;
};

TEST_F(EveryFault, TheStamperKeepsTheOldBytesOrWritesTheNew) {
    zeroFill = true;
    char format[shortTextCapacity];
    ReadMessageFormat(format, "[up]", WithTerminator("Linux"));
    auto run = [&] { return ExpandFile(name, format, 0); };
    for (const Variant& variant : variants) {
        Fresh();
        const std::vector<Counted> counted =
            CountCalls(variant, [&] { ASSERT_EQ(run().why, LeftAlone::None) << variant.name; });
        ASSERT_EQ(scratch::ReadBytes(path), stamped) << variant.name << ": the run without faults";
        for (const Counted& c : counted) {
            const SeamOperation& operation = SeamOperationOf(c.op);
            EXPECT_FALSE(operation.errors.empty()) << operation.name << " has no errors in the seam's table";
            if (FixedBy(variant, c.op)) continue;
            for (std::uint64_t nth = 1; nth <= c.calls; ++nth) {
                for (int error : operation.errors) {
                    SCOPED_TRACE(CaseName(variant, operation, nth, error));
                    Fresh();
                    const FileState before = StateOf(path);
                    Enter(variant);
                    SeamFail(c.op, nth, error);
                    const RewriteFailure failure = run();
                    const bool reached = SeamCalls(c.op) >= nth;
                    SeamReset();
                    ++cases;
                    EXPECT_TRUE(reached) << "the call was made";
                    const FileState after = StateOf(path);
                    EXPECT_EQ(after.mode, before.mode);
                    if (failure.why == LeftAlone::None) {
                        EXPECT_EQ(after.bytes, stamped);
                    } else {
                        EXPECT_EQ(after.bytes, before.bytes) << "left: " << ReasonText(failure.why);
                        EXPECT_EQ(after.inode, before.inode);
                    }
                    ExpectNothingBeside(c.op == SeamOp::SysEraseAt);
                }
            }
        }
    }
    std::printf("figure: every fault, xmervik: %d calls failed in turn, each with each of its errors\n", cases);
}

// The daemon's start: the directories of its targets, walked and described once, allowed to it
// for the rest of the run, with Landlock taken to bind it as it binds the daemon. The directory's
// own descriptors are the test's to close.
AllowOutcome AllowForTheRun(AllowedDirectories& allowed, std::span<const char> name, int& error) {
    for (std::size_t i = 0; i < allowed.count; ++i) close(allowed.held[i]);
    allowed = AllowedDirectories{};
    const AllowOutcome outcome = AllowDirectoryOf(allowed, name, error);
    allowed.filesConfined = true;
    for (std::size_t i = 0; i < allowed.count; ++i) {
        close(allowed.held[i]);
        allowed.held[i] = -1;
    }
    return outcome;
}

// The daemon's configuration in both of its cases: the message "Up %u" at the marker "Up ".
DaemonConfig UpConfig() {
    DaemonConfig config{};
    std::strcpy(config.messageText, "Up %u");
    std::strcpy(config.idString, "Up ");
    return config;
}

TEST_F(EveryFault, TheDaemonTriesAgainUnlessTheCauseLasts) {
    zeroFill = true;
    const DaemonConfig config = UpConfig();
    std::vector<char> lineStorage(lineCapacity);
    std::span<char> line(lineStorage);
    static Rewrite rewrite;
    // The cycle checks the file's directory against those allowed at the start, as the daemon's does.
    static AllowedDirectories allowed;
    int startError = 0;
    ASSERT_EQ(AllowForTheRun(allowed, name, startError), AllowOutcome::Added);
    rewrite.allowed = &allowed;
    const UptimeParts first{0, 0, 0, 0, 1};
    const UptimeParts second{0, 0, 0, 0, 2};
    const std::string afterFirst = "Jane\r\nUp 1\r\nmail\r\n";
    const std::string afterSecond = "Jane\r\nUp 2\r\nmail\r\n";
    Refusal refusal;
    int remembered = 0;
    for (const Variant& variant : variants) {
        Fresh();
        refusal = Refusal{};
        const std::vector<Counted> counted = CountCalls(
            variant, [&] { ASSERT_TRUE(RewriteTarget(rewrite, name, config, first, line, refusal)) << variant.name; });
        ASSERT_EQ(scratch::ReadBytes(path), afterFirst) << variant.name << ": the cycle without faults";
        for (const Counted& c : counted) {
            const SeamOperation& operation = SeamOperationOf(c.op);
            EXPECT_FALSE(operation.errors.empty()) << operation.name << " has no errors in the seam's table";
            if (FixedBy(variant, c.op)) continue;
            for (std::uint64_t nth = 1; nth <= c.calls; ++nth) {
                for (int error : operation.errors) {
                    SCOPED_TRACE(CaseName(variant, operation, nth, error));
                    Fresh();
                    refusal = Refusal{};
                    const FileState before = StateOf(path);
                    Enter(variant);
                    SeamFail(c.op, nth, error);
                    const bool replaced = RewriteTarget(rewrite, name, config, first, line, refusal);
                    const RewriteFailure failure = rewrite.failure;
                    const bool reached = SeamCalls(c.op) >= nth;
                    ++cases;
                    EXPECT_TRUE(reached) << "the call was made";
                    const FileState after = StateOf(path);
                    EXPECT_EQ(after.mode, before.mode);
                    EXPECT_EQ(replaced, failure.why == LeftAlone::None);
                    // The directory is one allowed, and a refusal of one open in spite of the
                    // file's permissions passes at the second try: no fault makes it outside.
                    EXPECT_NE(failure.why, LeftAlone::OutsideAllowed);
                    EXPECT_EQ(after.bytes, replaced ? afterFirst : before.bytes);
                    ExpectNothingBeside(c.op == SeamOp::SysEraseAt);

                    // The next cycle, the fault gone. A remembered cause is trusted only where the
                    // file's times can tell a change, or where it lies in the file system.
                    std::remove((dir / "sig.$$$").c_str());
                    Enter(variant);
                    const bool again = RewriteTarget(rewrite, name, config, second, line, refusal);
                    if (!replaced && OutlastsItsCycle(failure) &&
                        (!variant.wholeSecondTimes || failure.why == LeftAlone::NoExchange)) {
                        ++remembered;
                        EXPECT_FALSE(again) << "a lasting cause: " << ReasonText(failure.why);
                        EXPECT_EQ(SeamCalls(SeamOp::SysRead), 0u) << "left without reading it";
                        EXPECT_EQ(scratch::ReadBytes(path), before.bytes);
                    } else {
                        EXPECT_TRUE(again) << "tried again after: " << ReasonText(failure.why) << ", errno "
                                           << failure.error;
                        EXPECT_EQ(scratch::ReadBytes(path), afterSecond);
                    }
                    SeamReset();
                    ExpectNothingBeside(false);
                }
            }
        }
    }
    std::printf("figure: every fault, mervik: %d calls failed in turn, each with each of its errors, in the first of "
                "two cycles; %d remembered\n",
                cases, remembered);
    rewrite.allowed = nullptr;
}

// Every call of the daemon's start that walks a target's name and reads its directory's identity,
// failed in turn with each of its errors: a fault that passes costs nothing, the directory is
// allowed and the first cycle rewrites the file. A fault that stays fails the start (Fault) unless
// it is the walk's judgement of the name.
TEST_F(EveryFault, NoFaultOfTheDaemonsStartOutlastsItsCause) {
    zeroFill = true;
    const DaemonConfig config = UpConfig();
    std::vector<char> lineStorage(lineCapacity);
    std::span<char> line(lineStorage);
    static Rewrite rewrite;
    static AllowedDirectories allowed;
    const UptimeParts first{0, 0, 0, 0, 1};
    const std::string afterFirst = "Jane\r\nUp 1\r\nmail\r\n";
    int error = 0;
    Fresh();
    const std::vector<Counted> counted = CountCalls(variants[0], [&] {
        ASSERT_EQ(AllowForTheRun(allowed, name, error), AllowOutcome::Added);
    });
    ASSERT_FALSE(counted.empty());
    for (const Counted& c : counted) {
        const SeamOperation& operation = SeamOperationOf(c.op);
        for (std::uint64_t nth = 1; nth <= c.calls; ++nth) {
            for (int fault : operation.errors) {
                SCOPED_TRACE(CaseName(variants[0], operation, nth, fault));
                Fresh();
                SeamReset();
                SeamFail(c.op, nth, fault);
                EXPECT_EQ(AllowForTheRun(allowed, name, error), AllowOutcome::Added) << "errno " << error;
                SeamReset();
                rewrite.allowed = &allowed;
                Refusal refusal;
                EXPECT_TRUE(RewriteTarget(rewrite, name, config, first, line, refusal))
                    << ReasonText(rewrite.failure.why);
                EXPECT_EQ(scratch::ReadBytes(path), afterFirst);
                ++cases;
                // The fault that stays.
                SeamFailFrom(c.op, nth, fault);
                const AllowOutcome lasting = AllowForTheRun(allowed, name, error);
                SeamReset();
                EXPECT_NE(lasting, AllowOutcome::Added);
                EXPECT_EQ(error, fault);
            }
        }
    }
    rewrite.allowed = nullptr;
    std::printf("figure: every fault, mervik's start: %d calls failed in turn, each with each of its errors\n", cases);
}

}  // namespace
