// SPDX-License-Identifier: ISC
// File systems of other kinds, made in an image file and mounted for the test: FAT through FUSE
// (fusefat), which has no Unix permissions, no hard links and no rename flags. Root only (the
// mounts); each test says what it lacks when it skips.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
