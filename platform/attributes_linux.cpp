// SPDX-License-Identifier: ISC
#include "platform/attributes.h"

#include "platform/files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The libraries report a failure by -1 and errno; an error that left errno unset still counts.
int FailureCode() {
    return errno != 0 ? errno : EPERM;
}

// The largest list of names and the largest value the kernel hands out for one file.
constexpr std::size_t namesCapacity = XATTR_LIST_MAX;
constexpr std::size_t valueCapacity = XATTR_SIZE_MAX;
// Kept off the stack: a rewrite runs on one thread at a time.
char attributeNames[namesCapacity];
char attributeValue[valueCapacity];

// A file system that cannot list extended attributes (EOPNOTSUPP) holds none: nothing to copy.
bool CannotList(int error) {
    return error == ENOTSUP || error == ENOSYS;
}

constexpr char accessAclName[] = "system.posix_acl_access";
constexpr char defaultAclName[] = "system.posix_acl_default";

// Copies every extended attribute of the file that libattr counts as one to copy (ACLs and other
// permissions apart, which the ACL's copy gives), and notes whether the file lists an ACL. 0, or
// the error of the first call that failed: ENOTSUP from the copy's setting means its file system
// cannot hold the attribute.
int CopyExtendedAttributes(int fromFd, int toFd, bool& listsAcl) {
    listsAcl = false;
    const ssize_t listed = flistxattr(fromFd, attributeNames, sizeof attributeNames);
    if (listed < 0) return CannotList(errno) ? 0 : errno;
    const auto end = static_cast<std::size_t>(listed);
    for (std::size_t at = 0; at < end; at += std::strlen(attributeNames + at) + 1) {
        const char* name = attributeNames + at;
        if (std::strcmp(name, accessAclName) == 0 || std::strcmp(name, defaultAclName) == 0) listsAcl = true;
        // A null error context: the library prints nothing.
        if (name[0] == '\0' || attr_copy_check_permissions(name, nullptr) == 0) continue;
        const ssize_t size = fgetxattr(fromFd, name, attributeValue, sizeof attributeValue);
        if (size < 0 && errno == ENODATA) continue;  // removed since the listing: the checks see the change
        if (size < 0) return errno;
        if (fsetxattr(toFd, name, attributeValue, static_cast<std::size_t>(size), 0) != 0) return errno;
    }
    return 0;
}

// Whether the open file has an ACL beyond its mode bits. An ACL is an extended attribute: a file
// that lists none has none, and is not asked (the usual case costs one call, not two).
bool HasExtendedAcl(int fd) {
    const ssize_t listed = flistxattr(fd, nullptr, 0);
    return (listed > 0 || (listed < 0 && !CannotList(errno))) && acl_extended_fd(fd) == 1;
}

}  // namespace

int SysCopyAttributes(int fromFd, const FileInfo& from, bool fromLists, int toFd, FileInfo& copy) {
    FileInfo& to = copy;
    bool given = false;  // something was given: the copy is described again before it is judged

    // The owner first: a change of owner clears the setuid and setgid bits and a file capability,
    // which the steps after it give back. A copy that already has the owner and group (a group
    // given by a setgid directory) needs no call, which a user outside that group could not make.
    if (from.owner != to.owner || from.group != to.group) {
        if (fchown(toFd, from.owner, from.group) != 0) return errno;
        given = true;
    }
    // While the attributes are copied the copy is still its owner's alone (the owner needs the
    // right to write it to set a user attribute).
    bool fileListsAcl = false;
    if (int error = fromLists ? CopyExtendedAttributes(fromFd, toFd, fileListsAcl) : 0; error != 0) return error;
    // libacl's copy sets the mode itself where there is no ACL, which a file system without Unix
    // permissions refuses even when the copy has that mode already: it is used only where either
    // file has an ACL beyond its mode bits (the copy may have one from its directory's default).
    if ((fileListsAcl && acl_extended_fd(fromFd) == 1) || HasExtendedAcl(toFd)) {
        errno = 0;
        if (perm_copy_fd(nullptr, fromFd, nullptr, toFd, nullptr) != 0) return FailureCode();
        given = true;
    }
    // The mode, special bits included, only where the copy lacks it (the group bits of an ACL's
    // mode are its mask, which the ACL just set).
    if (int error = given ? SysStat(toFd, to) : 0; error != 0) return error;
    if ((to.mode & modeBits) != (from.mode & modeBits)) {
        if (fchmod(toFd, from.mode & modeBits) != 0) return errno;
        given = true;
    }

    // The kernel drops a setgid bit that a user outside the group asks for without an error: what
    // the copy holds now is what counts.
    if (int error = given ? SysStat(toFd, to) : 0; error != 0) return error;
    if (to.owner != from.owner || to.group != from.group) return EPERM;
    if ((to.mode & modeBits) != (from.mode & modeBits)) return EPERM;
    return 0;
}

namespace {

// A file system without inode flags answers in one of these ways. ENOSYS is not among them: it is
// the answer of a refused call (the system-call filter), and the copy would lose its flags.
bool NoFlags(int error) {
    return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL;
}

int GetFlags(int fd, int& flags) {
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
}

constexpr int keptFlags = FS_FL_USER_MODIFIABLE;

constexpr int refusedFlags = FS_APPEND_FL | FS_IMMUTABLE_FL;

}  // namespace

bool FlagsRefuseReplacing(std::uint32_t flags) {
    return (flags & static_cast<std::uint32_t>(refusedFlags)) != 0;
}

int SysCopyFlags(std::uint32_t from, int toFd, std::uint32_t& copyFlags) {
    constexpr int kept = keptFlags;
    constexpr int refused = refusedFlags;
    const int wantedKept = static_cast<int>(from) & kept;
    copyFlags = 0;
    if ((wantedKept & refused) != 0) return EPERM;
    int to = 0;
    if (int error = GetFlags(toFd, to); error != 0) return NoFlags(error) && wantedKept == 0 ? 0 : error;
    // The copy may have flags of its own from its directory: those go, the file's come.
    int wanted = (to & ~kept) | wantedKept;
    if (wanted != to) {
        if (ioctl(toFd, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
        if (int error = GetFlags(toFd, to); error != 0) return error;
    }
    copyFlags = static_cast<std::uint32_t>(to & kept);
    // A file system may take the call and drop a flag it does not keep.
    return (to & kept) == wantedKept ? 0 : EOPNOTSUPP;
}

void LoadAttributeCopyRules() {
    // libattr reads the list at the first name it is asked about, and keeps it.
    static_cast<void>(attr_copy_check_permissions("user.mervik", nullptr));
}

namespace {

// Whether SysCopyAttributes gives the attribute to a copy: libattr's rule (attr_copy_fd), which
// leaves out the ACLs and what the system keeps itself, and the access ACL, given by libacl.
bool Given(const char* name) {
    return std::strcmp(name, accessAclName) == 0 || attr_copy_check_permissions(name, nullptr) != 0;
}

}  // namespace

int SysListAttributes(int fd, std::span<char> names, std::size_t& length) {
    length = 0;
    ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got < 0) return errno == ENOTSUP ? 0 : errno;
    // The names given are moved to the front, in the order listed.
    const auto total = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < total;) {
        const std::size_t size = std::strlen(names.data() + at) + 1;
        if (Given(names.data() + at)) {
            std::memmove(names.data() + length, names.data() + at, size);
            length += size;
        }
        at += size;
    }
    return 0;
}

int SysReadAttribute(int fd, const char* name, std::span<char> value, std::size_t& length) {
    length = 0;
    ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got < 0) return errno;
    length = static_cast<std::size_t>(got);
    return 0;
}

int SysReadFlags(int fd, std::uint32_t& flags) {
    flags = 0;
    int bits = 0;
    if (int error = GetFlags(fd, bits); error != 0) return NoFlags(error) ? 0 : error;
    flags = static_cast<std::uint32_t>(bits & keptFlags);
    return 0;
}
