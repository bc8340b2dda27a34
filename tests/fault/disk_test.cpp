// SPDX-License-Identifier: ISC
// A full disk: a small tmpfs where the copy does not fit. The file stays byte for byte as it was, no
// copy remains, xmervik ends normally, and the daemon goes on and succeeds once room is made.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs both programs against a small tmpfs that a filler file has almost filled, so the rewritten
// copy cannot fit. Each test writes the file first, then measures the room left and sizes the
// filler from it, since the file's own blocks must already count as used. It checks that the file
// and its directory are unchanged, then deletes the filler and expects a rewrite to succeed. The
// xmervik test starts a new process for each fill level, while the mervik test keeps one daemon
// running from the full disk through to the recovery.
constexpr std::size_t diskBytes = 256 * 1024;
// The file and its copy take about 200 of the disk's 256 KiB, so both fit once the filler is gone.
// A larger value could make the recovery checks fail for lack of room.
constexpr std::size_t fileBytes = 100 * 1024;
constexpr int stamperRuns = 40;

struct Room {
    std::uint64_t freeBlocks;
    std::uint64_t blockSize;
};

// Throws when the query fails, so no filler is ever sized from a zeroed result.
Room FreeRoom(const std::string& directory) {
    struct statvfs info {};
    if (statvfs(directory.c_str(), &info) != 0) throw std::runtime_error("statvfs " + directory);
    return {info.f_bavail, info.f_bsize};
}

// Fills the file system so that exactly the given number of blocks stays free.
void LeaveFree(const std::string& directory, std::uint64_t blocks) {
    Room room = FreeRoom(directory);
    // With 40 blocks free and 25 to leave, the filler takes 15. If no more than the wanted number
    // is free, the filler is an empty file, as the subtraction would wrap around.
    std::uint64_t filler = room.freeBlocks > blocks ? room.freeBlocks - blocks : 0;
    e2e::WriteBytes(directory + "/filler", std::string(static_cast<std::size_t>(filler * room.blockSize), 'f'));
}

// Rounds up, because a partly used block is taken whole: 4097 bytes in blocks of 4096 need 2, and
// 0 bytes need none.
std::uint64_t BlocksFor(std::size_t bytes, std::uint64_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

// The copy fails at its first write with no block free, at its last with all but one, and at a
// random point between them.
TEST(FullDisk, XmervikLeavesTheFileAtAnyFillLevel) {
    REQUIRE_ROOT("mount a small tmpfs");
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    e2e::TmpfsMount mount(disk, diskBytes);
    const std::string file = disk + "/sig.txt";
    const fault::KeywordText text = fault::MakeKeywordText(fileBytes);
    const std::string original = text.With("UPTIMEMESSAGE");
    e2e::RunOptions options;
    // The replacement has as many letters as the keyword, so the copy is as long as the original
    // and its need can be computed from the original's size.
    options.setEnv = {"XMERVIK=uptimemessage"};

    int bad = 0;
    std::uint64_t fewest = ~std::uint64_t{0}, most = 0;
    for (int run = 0; run < stamperRuns; ++run) {
        ::unlink((disk + "/filler").c_str());
        // The old filler goes before this write so that the file has room. The first run has no
        // filler yet, which is why the result of unlink is not checked.
        e2e::WriteBytes(file, original);
        Room room = FreeRoom(disk);
        std::uint64_t needed = BlocksFor(original.size(), room.blockSize);
        // The random range includes both ends and stops at needed - 1: with all the needed blocks
        // free the copy would fit and the expected failure would not come.
        std::uint64_t left = run == 0 ? 0
                             : run == 1 ? needed - 1
                                        : static_cast<std::uint64_t>(
                                              fault::RandomBetween(random, 0, static_cast<std::int64_t>(needed) - 1));
        LeaveFree(disk, left);
        fewest = std::min(fewest, left);
        most = std::max(most, left);
        SCOPED_TRACE(std::to_string(left) + " blocks free of the " + std::to_string(needed) + " the copy needs");
        e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, options);
        // A missing file reads as no value, which compares unequal to the original, so it counts
        // as a failed check.
        bool kept = fault::TryReadBytes(file) == original;
        std::vector<std::string> names = e2e::ListDirectory(disk);
        // The whole listing is compared, so a leftover copy under whatever name fails it.
        bool clean = names == std::vector<std::string>{"filler", "sig.txt"} || names == std::vector<std::string>{"sig.txt"};
        bool quiet = result.exited && result.exitCode == 1 && result.out.empty() &&
                     result.err == "xmervik: " + file + ": left as it was: disk full\n";
        EXPECT_TRUE(kept) << "the file stays as it was";
        EXPECT_TRUE(clean) << "no copy remains";
        EXPECT_TRUE(quiet) << e2e::Describe(result);
        // Counts runs, not checks: a run that fails all three adds one. The checks above do not
        // end the test, so later fill levels are still tried.
        bad += !(kept && clean && quiet);
    }
    // With room again the same run succeeds.
    ::unlink((disk + "/filler").c_str());
    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_TRUE(fault::TryReadBytes(file) == text.With("uptimemessage"));
    fault::Figure("full disk xmervik: %d runs with %llu to %llu of the %llu blocks the copy needs free, %d bad",
                  stamperRuns, static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
                  static_cast<unsigned long long>(BlocksFor(original.size(), FreeRoom(disk).blockSize)), bad);
}

TEST(FullDisk, MervikGoesOnAndSucceedsOnceRoomIsMade) {
    REQUIRE_ROOT("mount a small tmpfs");
    struct Case {
        const char* name;
        double freeShare;  // of the blocks the copy needs
    };
    const Case cases[] = {{"no block free", 0.0}, {"room for half the copy", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        fault::Daemon daemon(dir);
        const std::string disk = dir / "disk";
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        e2e::TmpfsMount mount(disk, diskBytes);
        const std::string file = disk + "/sig.txt";
        // This file lies outside the small tmpfs, so the daemon can still rewrite it while the
        // disk is full, and its write counter keeps rising.
        const std::string other = dir / "other.txt";
        const fault::MarkedText text = fault::MakeMarkedText(fileBytes, 0.5, "the full disk");
        const fault::MarkedText otherText = fault::MakeMarkedText(4096, 0.5, "the other file");
        const std::string original = text.With(fault::initialMessage);
        e2e::WriteBytes(file, original);
        e2e::WriteBytes(other, otherText.With(fault::initialMessage));
        Room room = FreeRoom(disk);
        // The cast drops the fraction: half of 25 blocks leaves 12 free.
        LeaveFree(disk, static_cast<std::uint64_t>(c.freeShare * static_cast<double>(BlocksFor(original.size(), room.blockSize))));
        daemon.Configure({file, other});

        e2e::Child child(daemon.program, {}, {});
        // Each cycle tries the full disk first, then rewrites the other file.
        constexpr int fullCycles = 20;
        ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), fullCycles * otherText.With(fault::initialMessage).size(), 60s));
        bool keptWhileFull = false, recovered = false;
        {
            // Holding the directory's lock keeps the daemon out of a rewrite, so a second name
            // seen here is a leftover and not work in progress.
            fault::Quiet quiet({disk});
            keptWhileFull = fault::TryReadBytes(file) == original &&
                            e2e::ListDirectory(disk) == std::vector<std::string>{"filler", "sig.txt"} && child.Running();
            EXPECT_TRUE(keptWhileFull) << "the file stays as it was, no copy remains, the daemon goes on";
            // Removed while the lock is still held, so no attempt of the daemon falls between the
            // check of the full disk and the making of room.
            ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
        }
        // This wait must stand outside both locked blocks, as the daemon cannot rewrite the file
        // while the test holds the lock.
        EXPECT_TRUE(e2e::WaitUntil([&] { return fault::TryReadBytes(file) != original; }, 30s, fault::fastPoll))
            << "the daemon succeeds once room is made";
        {
            fault::Quiet quiet({disk});
            // The message changes from cycle to cycle, so Holds checks its shape and the exact
            // text around it instead of comparing with one fixed string.
            recovered = text.Holds(e2e::ReadBytes(file)) && e2e::ListDirectory(disk) == std::vector<std::string>{"sig.txt"} &&
                        otherText.Holds(e2e::ReadBytes(other)) && child.Running();
            EXPECT_TRUE(recovered) << "rewritten once room is made, no copy left, the other file kept current";
        }
        child.Kill();
        fault::Figure("full disk mervik (%s): %d cycles on the full disk left the file and no copy, the daemon went on "
                      "and rewrote it once room was made, %d bad",
                      c.name, fullCycles, !keptWhileFull + !recovered);
    }
}

}  // namespace
