// SPDX-License-Identifier: ISC
// File systems of other kinds, mounted for the test: FAT through FUSE (fusefat), which has no Unix
// permissions, no hard links and no rename flags, and a FUSE pass-through (bindfs), which has no
// rename flags; a tmpfs mounted again read-only; ext4 on a loop device. Root only (the mounts);
// each test says what it lacks when it skips.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool RunQuietly(const std::vector<std::string>& command) {
    e2e::RunResult result = e2e::Run(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
    EXPECT_TRUE(result.exited && result.exitCode == 0) << command[0] << ": " << e2e::Describe(result);
    return result.exited && result.exitCode == 0;
}

// A FUSE file system for as long as the object lives, mounted at dir/mnt: FAT in a 4 MB image
// (fusefat), or a pass-through of dir/under (bindfs). Neither can exchange names.
class FuseMount {
public:
    FuseMount(const e2e::TempDir& dir, bool fat) : point(dir / "mnt") {
        mkdir(point.c_str(), 0755);
        if (fat) {
            const std::string image = dir / "fat.img";
            mounted = RunQuietly({Tool("mkfs.fat"), "-C", image, "4096"}) && RunQuietly({Tool("fusefat"), "-o", "rw+", image, point});
        } else {
            const std::string under = dir / "under";
            mkdir(under.c_str(), 0755);
            mounted = RunQuietly({Tool("bindfs"), under, point});
        }
    }
    ~FuseMount() {
        if (mounted) umount2(point.c_str(), MNT_DETACH);
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    std::string point;
    bool mounted = false;
};

e2e::RunOptions Format(const std::string& format) {
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=" + format};
    return options;
}

// A file system that cannot exchange names (FUSE's FAT and pass-throughs, as network file systems)
// could take a copy only by a rename over the file, which would lose a save landing meanwhile, and
// on a pass-through hides the name for a moment: the stamper, the check and a daemon cycle leave the
// file as it was, with the reason, and nothing beside it. A missing file is made there only where a
// hard link can name it without replacing anything (not on FAT: a file another writer made
// meanwhile could not be told from none).
TEST(FileSystems, FuseFileSystemsWithoutAnExchangeOfNamesAreLeftWithTheReason) {
    REQUIRE_ROOT("mount a FUSE file system");
    struct Case { const char* name; bool fat; std::vector<const char*> tools; bool missingMade; };
    const Case cases[] = {
        {"FAT through fusefat", true, {"mkfs.fat", "fusefat"}, false},
        {"bindfs, a pass-through", false, {"bindfs"}, true},
    };
    const std::string reason = "its file system cannot exchange names: another writer's save could be lost";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool present = access("/dev/fuse", R_OK) == 0;
        for (const char* tool : c.tools) present = present && !Tool(tool).empty();
        if (!present) {
            std::printf("[skip] %s: needs /dev/fuse and the tools (Debian dosfstools, fusefat, bindfs; CI installs them)\n", c.name);
            continue;
        }
        ++run;
        e2e::TempDir dir;
        FuseMount fuse(dir, c.fat);
        ASSERT_TRUE(fuse.mounted);
        const std::string file = fuse.point + "/SIG.TXT";
        const std::string text = "-- \r\nJane UPTIMEMESSAGE\r\n";
        std::ofstream(file, std::ios::binary) << text;  // FAT refuses WriteBytes' chmod
        const std::string config = dir / "mervik.CFG";
        e2e::WriteBytes(config, "MESSAGETEXT=Jane up\nID-STRING=Jane \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n");

        e2e::RunResult stamp = e2e::Run(fault::xmervikProgram, {file}, Format("up"));
        EXPECT_TRUE(stamp.exited && stamp.exitCode == 1) << e2e::Describe(stamp);
        EXPECT_EQ(stamp.err, "xmervik: " + file + ": left as it was: " + reason + "\n");
        e2e::RunResult check = e2e::Run(fault::mervikProgram, {"--check", config});
        EXPECT_TRUE(check.exited && check.exitCode == 1) << e2e::Describe(check);
        EXPECT_NE(check.out.find(file + ": left alone: " + reason + "\n"), std::string::npos) << check.out;
        e2e::RunResult once = e2e::Run(fault::mervikProgram, {"--once", config});
        EXPECT_TRUE(once.exited && once.exitCode == 1) << e2e::Describe(once);
        EXPECT_EQ(once.err, "mervik: " + file + ": left alone: " + reason + "\n");
        EXPECT_EQ(e2e::ReadBytes(file), text);
        EXPECT_EQ(e2e::ListDirectory(fuse.point), std::vector<std::string>{"SIG.TXT"});

        const std::string missing = fuse.point + "/NEW.TXT";
        e2e::RunResult made = e2e::Run(fault::xmervikProgram, {missing}, Format("up"));
        EXPECT_TRUE(made.exited && made.exitCode == (c.missingMade ? 0 : 1)) << e2e::Describe(made);
        EXPECT_EQ(e2e::PathExists(missing), c.missingMade);
        if (c.missingMade) {
            EXPECT_EQ(e2e::ReadBytes(missing), "");
            std::remove(missing.c_str());
        }
        EXPECT_EQ(e2e::ListDirectory(fuse.point), std::vector<std::string>{"SIG.TXT"});
    }
    if (run == 0) GTEST_SKIP() << "needs /dev/fuse and fusefat or bindfs (Debian fusefat, bindfs; CI installs them)";
    fault::Figure("fuse without an exchange of names: %d file systems, a stamp, a check and a cycle each, %d bad", run,
                  fault::FailedChecks());
}

// On a file system mounted read-only every program says so in the system's words, as the failed
// check of the right to write gives it: the stamper, the check and one cycle of the daemon.
TEST(FileSystems, AReadOnlyFileSystemIsToldInItsOwnWords) {
    REQUIRE_ROOT("mount a tmpfs and mount it again read-only");
    e2e::TempDir dir;
    const std::string point = dir / "mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    e2e::TmpfsMount tmpfs(point, 1 << 20);
    const std::string file = point + "/sig.txt";
    e2e::WriteBytes(file, "Up 0 UPTIMEMESSAGE\n");
    const std::string config = dir / "mervik.CFG";
    e2e::WriteBytes(config, "MESSAGETEXT=Up 1\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n");
    ASSERT_EQ(mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    const std::string reason = "read-only file system";

    e2e::RunResult stamp = e2e::Run(fault::xmervikProgram, {file}, Format("up"));
    EXPECT_TRUE(stamp.exited && stamp.exitCode == 1) << e2e::Describe(stamp);
    EXPECT_EQ(stamp.err, "xmervik: " + file + ": left as it was: " + reason + "\n");
    e2e::RunResult check = e2e::Run(fault::mervikProgram, {"--check", config});
    EXPECT_NE(check.out.find(file + ": left alone: " + reason + "\n"), std::string::npos) << check.out;
    e2e::RunResult once = e2e::Run(fault::mervikProgram, {"--once", config});
    EXPECT_TRUE(once.exited && once.exitCode == 1) << e2e::Describe(once);
    EXPECT_EQ(once.err, "mervik: " + file + ": left alone: " + reason + "\n");
    EXPECT_EQ(e2e::ReadBytes(file), "Up 0 UPTIMEMESSAGE\n");
    fault::Figure("read-only file system: a stamp, a check and a cycle, %d bad", fault::FailedChecks());
}

// A loop device of its own with a small ext4 file system, attached and detached by the object.
class LoopDevice {
public:
    explicit LoopDevice(const e2e::TempDir& dir) : image(dir / "ext4.img") {
        if (!RunQuietly({Tool("truncate"), "-s", "16M", image}) || !RunQuietly({Tool("mkfs.ext4"), "-q", "-F", image})) return;
        e2e::RunResult attached = e2e::Run(Tool("losetup"), {"--find", "--show", image});
        if (attached.exited && attached.exitCode == 0) device = attached.out.substr(0, attached.out.find('\n'));
    }
    ~LoopDevice() {
        if (!device.empty()) e2e::Run(Tool("losetup"), {"-d", device});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    std::string image;
    std::string device;  // "" where it could not be attached
};

// Unmounts for good, trying again while a rewrite of the daemon's holds the file system busy: a
// lazy unmount would keep the file system, and so the confinement's hold on its directories, alive.
bool UnmountForGood(const std::string& point) {
    return e2e::WaitUntil([&] { return umount(point.c_str()) == 0; }, std::chrono::seconds(5));
}

// A target's file system unmounted and mounted again while the daemon runs: the directory has the
// device and inode it had at the start, but the confinement holds the one of the first mount, and
// refuses the new. The daemon says so, and what to do, not "not readable".
TEST(FileSystems, ADirectoryMountedAgainIsOutsideTheDirectoriesAllowedAtStart) {
    REQUIRE_ROOT("attach a loop device and mount it");
    if (Tool("mkfs.ext4").empty() || Tool("losetup").empty() || Tool("truncate").empty()) {
        GTEST_SKIP() << "needs mkfs.ext4, losetup and truncate (Debian e2fsprogs, util-linux, coreutils)";
    }
    e2e::TempDir dir;
    const std::string config = dir / "mervik.CFG";
    const std::string point = dir / "mnt";
    const std::string file = point + "/sig.txt";
    e2e::WriteBytes(config, "MESSAGETEXT=Up 1\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n");
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    LoopDevice loop(dir);
    if (loop.device.empty()) GTEST_SKIP() << "no loop device could be attached here";
    ASSERT_EQ(mount(loop.device.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << errno;
    e2e::WriteBytes(file, "Up 0\n");
    e2e::RunResult check = e2e::Run(fault::mervikProgram, {"--check", config});
    if (check.out.find("confinement: files beneath") == std::string::npos) {
        UnmountForGood(point);
        GTEST_SKIP() << "the kernel has no Landlock: nothing confines the daemon to a mount";
    }
    {
        const std::string daemon = dir / "mervik";
        ASSERT_EQ(symlink(fault::mervikProgram.c_str(), daemon.c_str()), 0);
        e2e::Child running(daemon, {}, {});
        EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(file) == "Up 1\r\n"; }, std::chrono::seconds(5)));
        ASSERT_TRUE(UnmountForGood(point));
        ASSERT_EQ(mount(loop.device.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << errno;
        e2e::WriteBytes(file, "Up 0\n");
        e2e::SleepMs(3000);  // cycles of one second
        e2e::RunResult result = running.Kill();
        EXPECT_NE(result.err.find("mervik: " + file + ": left alone: outside the directories allowed at start (restart "
                                  "the daemon)\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("not readable"), std::string::npos) << result.err;
        EXPECT_EQ(e2e::ReadBytes(file), "Up 0\n");
    }
    EXPECT_TRUE(UnmountForGood(point));
    fault::Figure("a target's file system mounted again under the running daemon: %d bad", fault::FailedChecks());
}

}  // namespace
