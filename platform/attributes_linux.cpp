// SPDX-License-Identifier: ISC
#include "platform/attributes.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr mode_t specialBits = S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t attributeBits = 07777;

// The libraries report a failure by -1 and errno; an error that left errno unset still counts.
int FailureCode() {
    return errno != 0 ? errno : EPERM;
}

}  // namespace

int SysCopyAttributes(int fromFd, int toFd) {
    struct stat from{};
    struct stat to{};
    if (fstat(fromFd, &from) != 0 || fstat(toFd, &to) != 0) return errno;

    // The owner first: a change of owner clears the setuid and setgid bits and a file capability,
    // which the steps after it give back. A copy that already has the owner and group (a group
    // given by a setgid directory) needs no call, which a user outside that group could not make.
    if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) && fchown(toFd, from.st_uid, from.st_gid) != 0) {
        return errno;
    }
    // While the attributes are copied the copy is still its owner's alone (the owner needs the
    // right to write it to set a user attribute). A null error context: the libraries print nothing.
    errno = 0;
    if (attr_copy_fd(nullptr, fromFd, nullptr, toFd, nullptr, nullptr) != 0) return FailureCode();
    errno = 0;
    if (perm_copy_fd(nullptr, fromFd, nullptr, toFd, nullptr) != 0) return FailureCode();
    // The ACL carries the permission bits only. The group bits of an ACL's mode are its mask, which
    // the ACL just set, so this call changes nothing but the special bits.
    if ((from.st_mode & specialBits) != 0 && fchmod(toFd, from.st_mode & attributeBits) != 0) return errno;

    // The kernel drops a setgid bit that a user outside the group asks for without an error: what
    // the copy holds now is what counts.
    if (fstat(toFd, &to) != 0) return errno;
    if (to.st_uid != from.st_uid || to.st_gid != from.st_gid) return EPERM;
    if ((to.st_mode & attributeBits) != (from.st_mode & attributeBits)) return EPERM;
    return 0;
}

int SysReadAccessAcl(int fd, std::span<char> buffer, std::size_t& length) {
    length = 0;
    ssize_t got = fgetxattr(fd, "system.posix_acl_access", buffer.data(), buffer.size());
    if (got >= 0) {
        length = static_cast<std::size_t>(got);
        return 0;
    }
    return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}
