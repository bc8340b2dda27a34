// SPDX-License-Identifier: ISC
// Locks and rights of other users: a lock that another user holds on a directory or a file for
// longer than any rewrite should wait, and a directory that its owner may write but not read, where
// no directory lock can be had, with several stamper runs at once and a reader.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Whether another process holds the lock of the file or directory now.
bool LockedElsewhere(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
}

std::uint64_t InodeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The user nobody holds a lock (on the directory, or on each file) for 60 s. xmervik waits for it
// a few seconds and leaves its file; the daemon skips the locked directory's file cycle after
// cycle and keeps the other directory's file current, and rewrites the first once the lock goes.
TEST(Locks, ALockHeldByAnotherUserIsNeverWaitedForWithoutBound) {
    REQUIRE_ROOT("hold a lock as the user nobody");
    std::mt19937_64 random = fault::SeededRandom();
    // What another user locks: the directory, the files, or the directory for 4 s and the files
    // for good (the run's two waits then share the one bound).
    constexpr const char* holds[] = {"directory", "files", "directory and files"};
    const auto held = static_cast<std::size_t>(fault::RandomBetween(random, 0, 2));
    const bool onDirectory = held != 1;
    const bool onFiles = held != 0;
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string busy = dir / "busy";
    const std::string free = dir / "free";
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(free.c_str(), 0755), 0);
    const fault::KeywordText stamped = fault::MakeKeywordText(20000);
    const fault::MarkedText marked = fault::MakeMarkedText(4000, 0.5, "a file in a directory");
    const std::string stampFile = busy + "/stamp.txt";
    const std::string busyFile = busy + "/sig.txt";
    const std::string freeFile = free + "/sig.txt";
    e2e::WriteBytes(stampFile, stamped.bytes);
    e2e::WriteBytes(busyFile, marked.With(fault::initialMessage));
    e2e::WriteBytes(freeFile, marked.With(fault::initialMessage));

    std::vector<std::unique_ptr<e2e::Child>> lockers;
    e2e::RunOptions asNobody;
    asNobody.asNobody = true;
    asNobody.timeout = 120s;
    std::vector<std::string> locked;
    if (onDirectory) locked.push_back(busy);
    if (onFiles) locked.insert(locked.end(), {stampFile, busyFile});
    for (const std::string& path : locked) {
        const char* seconds = path == busy && onFiles ? "4" : "60";
        lockers.push_back(std::make_unique<e2e::Child>("/usr/bin/flock", std::vector<std::string>{"-x", path, "sleep", seconds}, asNobody));
        ASSERT_TRUE(e2e::WaitUntil([&] { return LockedElsewhere(path); }, 10s)) << path;
    }

    e2e::RunResult stamper = e2e::Run(fault::xmervikProgram, {stampFile});
    EXPECT_TRUE(stamper.exited && !stamper.timedOut) << e2e::Describe(stamper);
    EXPECT_EQ(stamper.exitCode, 1) << "the file is left as it was";
    EXPECT_LT(stamper.elapsed, 8s) << "xmervik gives up after its one wait of 5 s";
    EXPECT_EQ(e2e::ReadBytes(stampFile), stamped.bytes);

    daemon.Configure({busyFile, freeFile});
    e2e::Child child(daemon.program, {}, {});
    const int freeRewrites = static_cast<int>(fault::RandomBetween(random, 5, 30));
    int seen = 0;
    for (std::uint64_t last = InodeOf(freeFile); seen < freeRewrites; ++seen) {
        if (!e2e::WaitUntil([&] { return InodeOf(freeFile) != last; }, 30s, fault::fastPoll)) break;
        last = InodeOf(freeFile);
    }
    EXPECT_EQ(seen, freeRewrites) << "the other directory's file stays current";
    EXPECT_EQ(e2e::ReadBytes(busyFile), marked.With(fault::initialMessage)) << "the locked file is left";
    lockers.clear();
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(busyFile) != marked.With(fault::initialMessage); }, 30s))
        << "rewritten once the lock goes";
    EXPECT_TRUE(marked.Holds(e2e::ReadBytes(busyFile)));
    EXPECT_TRUE(child.Running());
    {
        // Killed between rewrites: a kill in the middle of one leaves the old version at the
        // temporary name for the next run to remove.
        fault::Quiet quiet({busy});
        child.Kill();
    }
    EXPECT_EQ(e2e::ListDirectory(busy), (std::vector<std::string>{"sig.txt", "stamp.txt"}));
    fault::Figure("foreign lock on the %s: xmervik left its file after %lld ms; mervik rewrote the other "
                  "directory's file %d times meanwhile and the locked one 0 times, then it once the lock went",
                  holds[held], static_cast<long long>(stamper.elapsed.count()), seen);
}

// Runs of xmervik as the owner of a directory of mode -wx (no directory lock can be had there), four
// at a time on a 7 MB file, while a reader takes snapshots: every snapshot is one whole version,
// and the file ends whole, with its mode and owner, and nothing beside it.
TEST(Locks, ConcurrentRunsInADirectoryTheirUserMayNotRead) {
    REQUIRE_ROOT("run xmervik as the user nobody in a directory of nobody's");
    constexpr int runsAtOnce = 4;
    std::mt19937_64 random = fault::SeededRandom();
    const int runs = static_cast<int>(fault::RandomBetween(random, 24, 48));
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    e2e::TempDir dir;
    const std::string wx = dir / "wx";
    const std::string file = wx + "/big.txt";
    const fault::KeywordText text = fault::MakeKeywordText(7000000);
    ASSERT_EQ(mkdir(wx.c_str(), 0700), 0);
    e2e::WriteBytes(file, text.bytes, 0640);
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(wx.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(wx.c_str(), 0300), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> snapshots{0};
    std::atomic<int> incomplete{0};
    auto whole = [&](const std::string& bytes) {
        return bytes.size() == text.bytes.size() && text.With(bytes.substr(text.keywords[0], 13)) == bytes;
    };
    std::thread reader([&] {
        while (!stop) {
            std::optional<std::string> bytes = fault::TryReadBytes(file);
            ++snapshots;
            if (!bytes || !whole(*bytes)) ++incomplete;
            fault::SleepUs(1000);
        }
    });
    std::atomic<int> next{0};
    std::vector<std::thread> stampers;
    for (int s = 0; s < runsAtOnce; ++s) {
        stampers.emplace_back([&] {
            for (int run = next++; run < runs; run = next++) {
                e2e::RunOptions options;
                options.asNobody = true;
                options.setEnv = {"XMERVIK=" + fault::KeywordVariant(static_cast<std::uint64_t>(run) + 1)};
                e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, options);
                EXPECT_TRUE(result.exited && !result.timedOut) << e2e::Describe(result);
            }
        });
    }
    for (std::thread& stamper : stampers) stamper.join();
    stop = true;
    reader.join();
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_TRUE(whole(e2e::ReadBytes(file)));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(e2e::ListDirectory(wx), std::vector<std::string>{"big.txt"});
    fault::Figure("-wx directory: %d xmervik runs as its owner, %d at a time, on a 7 MB file; %d snapshots by a "
                  "reader, %d incomplete; the file ends whole, mode %o",
                  runs, runsAtOnce, snapshots.load(), incomplete.load(), status.st_mode & 07777);
}

}  // namespace
