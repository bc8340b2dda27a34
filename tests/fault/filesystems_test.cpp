// SPDX-License-Identifier: ISC
// File systems of other kinds, made in an image file and mounted for the test: FAT through FUSE
// (fusefat), which has no Unix permissions, no hard links and no rename flags. Root only (the
// mounts); each test says what it lacks when it skips.
#include "fault_support.h"

#include <gtest/gtest.h>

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

}  // namespace
