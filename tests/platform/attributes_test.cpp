// SPDX-License-Identifier: ISC
#include "platform/attributes.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The file and a fresh copy beside it as the rewrite makes it: empty, mode 0600, the runner's own.
// The attributes of the file open as fromFd given to the one open as toFd, both described as they are.
int CopyAttributes(int fromFd, int toFd) {
    FileInfo from;
    FileInfo to;
    if (int error = SysStat(fromFd, from); error != 0) return error;
    if (int error = SysStat(toFd, to); error != 0) return error;
    char names[65536];
    std::size_t listed = 0;
    if (int error = SysListAttributes(fromFd, names, listed); error != 0) return error;
    return SysCopyAttributes(fromFd, from, listed != 0, toFd, to);
}

struct FileAndCopy {
    explicit FileAndCopy(mode_t mode) {
        scratch::WriteBytes(file, "text\r\n", 0600);
        fromFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(fchmod(fromFd, mode), 0);
        toFd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fromFd, 0);
        EXPECT_GE(toFd, 0);
    }
    ~FileAndCopy() {
        close(fromFd);
        close(toFd);
    }
    scratch::TempDir dir;
    std::string file = dir / "sig.txt";
    std::string copy = dir / "sig.$$$";
    int fromFd = -1;
    int toFd = -1;
};

mode_t ModeOf(int fd) {
    struct stat status{};
    EXPECT_EQ(fstat(fd, &status), 0);
    return status.st_mode & 07777;
}

std::string AclText(int fd) {
    acl_t acl = acl_get_fd(fd);
    if (acl == nullptr) return "no ACL";
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string result = text != nullptr ? text : "";
    acl_free(text);
    acl_free(acl);
    return result;
}

TEST(CopyAttributes, ModeWithItsSpecialBits) {
    constexpr mode_t modes[] = {0644, 0400, 0000, 04755, 02750, 06711, 01644, 07777};
    for (mode_t mode : modes) {
        SCOPED_TRACE(std::to_string(mode));
        FileAndCopy files(mode);
        ASSERT_EQ(CopyAttributes(files.fromFd, files.toFd), 0);
        EXPECT_EQ(ModeOf(files.toFd), mode);
    }
}

// A named user with write right in the ACL of a 0640 file: the mask is rw, the owning group still
// r only. The copy gets the same ACL, not a group write right.
TEST(CopyAttributes, AclAndExtendedAttributes) {
    FileAndCopy files(0640);
    acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_fd(files.fromFd, acl), 0);
    acl_free(acl);
    const std::string value("two\0bytes", 9);
    ASSERT_EQ(fsetxattr(files.fromFd, "user.note", value.data(), value.size(), 0), 0) << "user attributes supported";
    ASSERT_EQ(fsetxattr(files.fromFd, "user.empty", "", 0, 0), 0);

    ASSERT_EQ(CopyAttributes(files.fromFd, files.toFd), 0);
    EXPECT_EQ(AclText(files.toFd), AclText(files.fromFd));
    EXPECT_EQ(AclText(files.toFd), "user::rw-,user:65534:rw-,group::r--,mask::rw-,other::---");
    EXPECT_EQ(ModeOf(files.toFd), ModeOf(files.fromFd));
    char read[32];
    EXPECT_EQ(fgetxattr(files.toFd, "user.note", read, sizeof read), static_cast<ssize_t>(value.size()));
    EXPECT_EQ(std::string(read, value.size()), value);
    EXPECT_EQ(fgetxattr(files.toFd, "user.empty", read, sizeof read), 0);
}

// A copy made in a directory with a default ACL takes an ACL of its own from it: the copy is
// given the file's ACL (here none beyond its mode) in place of it, and the file's mode.
TEST(CopyAttributes, AclTheCopyTookFromItsDirectoryGoes) {
    scratch::TempDir dir;
    const std::string inheriting = dir / "inheriting";
    ASSERT_EQ(mkdir(inheriting.c_str(), 0755), 0);
    acl_t acl = acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---");
    ASSERT_NE(acl, nullptr);
    const bool set = acl_set_file(inheriting.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
    acl_free(acl);
    if (!set) GTEST_SKIP() << "the scratch file system has no default ACLs";
    const std::string file = dir / "sig.txt";
    scratch::WriteBytes(file, "text\r\n", 0644);
    const int fromFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int toFd = open((inheriting + "/sig.$$$").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fromFd, 0);
    ASSERT_GE(toFd, 0);
    ASSERT_NE(AclText(toFd), AclText(fromFd)) << "the copy took its directory's ACL";
    EXPECT_EQ(CopyAttributes(fromFd, toFd), 0);
    EXPECT_EQ(AclText(toFd), AclText(fromFd));
    EXPECT_EQ(ModeOf(toFd), 0644u);
    close(fromFd);
    close(toFd);
}

// A setgid bit the kernel drops without an error: a user outside the file's group asks for it on a
// copy that got the group from a setgid directory. What the copy holds then is checked, and the
// copy refused. Root makes the directory and the file, the user nobody copies (in a child).
TEST(CopyAttributes, SetgidTheKernelDropsIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user's in a group of its own";
    constexpr uid_t nobody = 65534;
    constexpr gid_t team = 5000;  // a group nobody is not in
    scratch::TempDir dir;
    const std::string shared = dir / "team";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chown(shared.c_str(), 0, team), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02777), 0);
    const std::string file = shared + "/sig.txt";
    scratch::WriteBytes(file, "text\r\n", 0644);
    ASSERT_EQ(chown(file.c_str(), nobody, team), 0);
    ASSERT_EQ(chmod(file.c_str(), 02644), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
        int fromFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int toFd = open((shared + "/sig.$$$").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fromFd < 0 || toFd < 0) _exit(3);
        _exit(CopyAttributes(fromFd, toFd) == EPERM && (ModeOf(toFd) & S_ISGID) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A copy that already has the file's owner, group and mode is given none of them again: as on a
// file system without Unix permissions, where chmod and chown fail, the call that would change
// nothing is never made. Here the user nobody copies between two files of root's, whose mode it
// may not change.
TEST(CopyAttributes, WhatTheCopyHasIsNotGivenAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files the copying user may not chmod";
    constexpr uid_t nobody = 65534;
    scratch::TempDir dir;
    const std::string file = dir / "sig.txt";
    const std::string copy = dir / "sig.$$$";
    scratch::WriteBytes(file, "text\r\n", 0644);
    scratch::WriteBytes(copy, "", 0644);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
        int fromFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int toFd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        if (fromFd < 0 || toFd < 0) _exit(3);
        _exit(CopyAttributes(fromFd, toFd) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
}  // namespace
