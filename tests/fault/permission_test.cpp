// SPDX-License-Identifier: ISC
// The daemon run as an unprivileged user among files it may not rewrite: a file it may not read, a
// file in a directory it may not write, a file it may not write. Each is left byte for byte as it
// was with no copy beside it, and the daemon keeps running and keeps rewriting the file it may.
// Then the right to write the directory is taken away and given back while it runs.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int cyclesPerPhase = 20;
constexpr uid_t nobodyId = 65534;

struct Refused {
    const char* why;
    const char* directory;
    mode_t directoryMode;
    mode_t fileMode;  // the file belongs to root
};
constexpr Refused refusedFiles[] = {
    {"a file that may not be read", "unreadable", 0777, 0622},
    {"a directory that may not be written", "locked", 0755, 0666},
    {"a file that may not be written", "readonly", 0777, 0644},
};

TEST(Permissions, MervikAsAnotherUserLeavesWhatItMayNotRewrite) {
    REQUIRE_ROOT("run the daemon as the user nobody");
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    std::vector<std::string> targets;
    std::vector<std::string> directories;
    for (const Refused& refused : refusedFiles) {
        std::string directory = dir / refused.directory;
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        e2e::WriteBytes(directory + "/sig.txt", "Jane\nMARK of a file no one may rewrite\n", refused.fileMode);
        ASSERT_EQ(chmod(directory.c_str(), refused.directoryMode), 0);
        targets.push_back(directory + "/sig.txt");
        directories.push_back(directory);
    }
    const std::string open = dir / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string good = open + "/sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(8192, 0.5, "the file nobody may rewrite");
    const std::uint64_t size = text.With(fault::initialMessage).size();
    e2e::WriteBytes(good, text.With(fault::initialMessage), 0666);
    // Nobody's own file: a copy of root's would not be root's, and is never put in its place.
    ASSERT_EQ(chown(good.c_str(), nobodyId, nobodyId), 0);
    targets.push_back(good);
    directories.push_back(open);
    daemon.Configure(targets);

    e2e::RunOptions options;
    options.asNobody = true;
    e2e::Child child(daemon.program, {}, options);
    auto checkRefused = [&] {
        for (const Refused& refused : refusedFiles) {
            SCOPED_TRACE(refused.why);
            std::string directory = dir / refused.directory;
            EXPECT_EQ(e2e::ReadBytes(directory + "/sig.txt"), "Jane\nMARK of a file no one may rewrite\n");
            EXPECT_EQ(e2e::ListDirectory(directory), std::vector<std::string>{"sig.txt"});
        }
    };

    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesPerPhase * size, 60s)) << "the daemon rewrites the file it may";
    {
        fault::Quiet quiet(directories);
        checkRefused();
        EXPECT_NE(e2e::ReadBytes(good), text.With(fault::initialMessage)) << "rewritten";
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(good)));
        EXPECT_EQ(e2e::ListDirectory(open), std::vector<std::string>{"sig.txt"});
        EXPECT_TRUE(child.Running());
        // Between two rewrites the directory of the good file becomes one the daemon may not write.
        ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    }
    // The daemon's cycles go on without writing a byte: the other files are refused as before.
    std::string kept = e2e::ReadBytes(good);
    e2e::SleepMs(300);
    {
        fault::Quiet quiet(directories);
        checkRefused();
        EXPECT_EQ(e2e::ReadBytes(good), kept);
        EXPECT_EQ(e2e::ListDirectory(open), std::vector<std::string>{"sig.txt"});
        EXPECT_TRUE(child.Running());
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    }
    fault::FileStamp before = fault::StampOf(good);
    EXPECT_TRUE(e2e::WaitUntil([&] { return fault::StampOf(good) != before; }, 30s, fault::fastPoll)) << "the right back, it rewrites again";
    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesPerPhase * size, 60s));
    std::uint64_t cycles = fault::BytesWritten(child.Pid()) / size;
    {
        fault::Quiet quiet(directories);
        checkRefused();
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(good)));
        EXPECT_EQ(e2e::ListDirectory(open), std::vector<std::string>{"sig.txt"});
        EXPECT_TRUE(child.Running());
        child.Kill();
    }
    fault::Figure("permissions mervik as nobody: %llu cycles past a file it may not read, a directory and a file it "
                  "may not write, and its own directory made read-only for a while: all left as they were, no copy, "
                  "the daemon running, %d bad",
                  static_cast<unsigned long long>(cycles), fault::FailedChecks());
}

}  // namespace
