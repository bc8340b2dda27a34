// SPDX-License-Identifier: ISC
// File systems of other kinds, made in an image file and mounted for the test: FAT through FUSE
// (fusefat), which has no Unix permissions, no hard links and no rename flags. Root only (the
// mounts); each test says what it lacks when it skips.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <cerrno>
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

// A FAT file system of 4 MB in an image in the directory, mounted through fusefat at dir/mnt for
// as long as the object lives.
class FatMount {
public:
    explicit FatMount(const e2e::TempDir& dir) : image(dir / "fat.img"), point(dir / "mnt") {
        mkdir(point.c_str(), 0755);
        mounted = RunQuietly({Tool("mkfs.fat"), "-C", image, "4096"}) &&
                  RunQuietly({Tool("fusefat"), "-o", "rw+", image, point});
    }
    ~FatMount() {
        if (mounted) umount2(point.c_str(), MNT_DETACH);
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    std::string image;
    std::string point;
    bool mounted = false;
};

e2e::RunOptions Format(const std::string& format) {
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=" + format};
    return options;
}

#define REQUIRE_FAT_TOOLS()                                                                        \
    REQUIRE_ROOT("mount a FUSE file system");                                                      \
    if (Tool("mkfs.fat").empty() || Tool("fusefat").empty() || access("/dev/fuse", R_OK) != 0) {     \
        GTEST_SKIP() << "needs mkfs.fat, fusefat and /dev/fuse (Debian dosfstools, fusefat; CI installs them)"; \
    }

// FAT has no owners, groups or permission bits to give (chmod and chown fail): a copy has the
// file's already, so it is stamped; a second run finds nothing to change. A missing file is not
// made there: with neither a rename that never replaces nor hard links, a file another writer
// made meanwhile could not be told from an empty name.
TEST(FileSystems, FatThroughFuseIsStamped) {
    REQUIRE_FAT_TOOLS();
    e2e::TempDir dir;
    FatMount fat(dir);
    ASSERT_TRUE(fat.mounted);
    const std::string file = fat.point + "/SIG.TXT";
    std::ofstream(file, std::ios::binary) << "-- \r\nJane UPTIMEMESSAGE\r\n";  // FAT refuses WriteBytes' chmod
    int bad = 0;
    for (int run = 0; run < 2; ++run) {
        e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, Format("up"));
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
        bad += !(result.exited && result.exitCode == 0);
        EXPECT_EQ(e2e::ReadBytes(file), "-- \r\nJane up\r\n");
    }
    EXPECT_EQ(e2e::ListDirectory(fat.point), std::vector<std::string>{"SIG.TXT"});

    const std::string missing = fat.point + "/NEW.TXT";
    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {missing}, Format("up"));
    EXPECT_TRUE(result.exited && result.exitCode == 1) << e2e::Describe(result);
    EXPECT_FALSE(e2e::PathExists(missing));
    EXPECT_EQ(e2e::ListDirectory(fat.point), std::vector<std::string>{"SIG.TXT"});
    fault::Figure("fat through fuse: 2 stamps and a missing file, %d bad", bad + fault::FailedChecks());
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
