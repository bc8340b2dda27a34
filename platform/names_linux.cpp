// SPDX-License-Identifier: ISC
#include "platform/names.h"

#include "platform/descriptor_linux.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int maxLinks = 40;  // the kernel's own bound on the links of one lookup

int OpenDirectory(int at, const char* name) {
    return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the link that the directory holds may be followed by this process.
bool MayFollow(int directory, const char* link, const struct stat& linkStatus) {
    uid_t self = geteuid();
    struct stat holder{};
    if (fstat(directory, &holder) != 0) return false;
    bool sharedSticky = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    if (sharedSticky && linkStatus.st_uid != self && linkStatus.st_uid != holder.st_uid) return false;
    if (linkStatus.st_uid == self || linkStatus.st_uid == 0) return true;
    struct stat target{};
    if (fstatat(directory, link, &target, 0) != 0) return false;
    return target.st_uid == linkStatus.st_uid;
}

// What is left of the walk lies at the end of the room, from `at` to its terminator, so that a
// link's text can be read into the free room before it and moved up to join it.
struct Walk {
    char* room;
    std::size_t at;
    static constexpr std::size_t end = pathCapacity - 1;  // the terminator's place
    bool Done() const { return at >= end; }
};

// Puts the link's text, then a slash, before what is left. ENAMETOOLONG when they do not fit.
int FollowLink(Walk& walk, int directory, const char* link) {
    if (walk.at < 2) return ENAMETOOLONG;
    ssize_t size = readlinkat(directory, link, walk.room, walk.at - 1);
    if (size < 0) return errno;
    if (size == 0) return ENOENT;
    auto length = static_cast<std::size_t>(size);
    if (length >= walk.at - 1) return ENAMETOOLONG;
    walk.room[walk.at - 1] = '/';
    std::memmove(walk.room + walk.at - 1 - length, walk.room, length);
    walk.at -= length + 1;
    return 0;
}

bool IsSkipped(const char* text, std::size_t size) {
    return size == 0 || (size == 1 && text[0] == '.');
}

// The next component into leaf, and whether another follows it. False at the end of the walk.
bool NextComponent(Walk& walk, char (&leaf)[leafCapacity], bool& last, int& error) {
    const char* text = walk.room;
    while (!walk.Done()) {
        std::size_t start = walk.at;
        while (walk.at < Walk::end && text[walk.at] != '/') ++walk.at;
        std::size_t size = walk.at - start;
        while (walk.at < Walk::end && text[walk.at] == '/') ++walk.at;
        if (IsSkipped(text + start, size)) continue;
        if (!CopyName(leaf, std::span<const char>(text + start, size))) {
            error = ENAMETOOLONG;
            return false;
        }
        // Only "." components and slashes behind it: it is the last.
        last = true;
        for (std::size_t next = walk.at; next < Walk::end;) {
            std::size_t begin = next;
            while (next < Walk::end && text[next] != '/') ++next;
            if (!IsSkipped(text + begin, next - begin)) {
                last = false;
                break;
            }
            while (next < Walk::end && text[next] == '/') ++next;
        }
        return true;
    }
    return false;
}

// The usual case in two calls: no link on the way to the file's directory (the kernel walks it and
// refuses every link), and none at the leaf. False for anything else, which the walk below takes.
bool QuickWalk(const char* name, std::size_t length, ResolvedName& resolved) {
    std::size_t slash = length;
    while (slash > 0 && name[slash - 1] != '/') --slash;
    const char* leaf = name + slash;
    std::size_t leafLength = length - slash;
    bool dots = leafLength <= 2 && leaf[0] == '.' && (leafLength == 1 || leaf[1] == '.');
    if (leafLength == 0 || leafLength >= leafCapacity || dots) return false;
    char* directoryName = resolved.walk;
    if (slash == 0) {
        std::memcpy(directoryName, ".", 2);
    } else {
        std::memcpy(directoryName, name, slash);
        directoryName[slash] = '\0';
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, directoryName, &how, sizeof how);
    if (fd < 0) return false;
    struct stat status{};
    bool plain = fstatat(static_cast<int>(fd), leaf, &status, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(status.st_mode)
                                                                                      : errno == ENOENT;
    if (!plain) {
        close(static_cast<int>(fd));
        return false;
    }
    // The leaf is shorter than leafCapacity (checked above), so it fits with its terminator.
    std::memcpy(resolved.leaf, leaf, leafLength);
    resolved.leaf[leafLength] = '\0';
    resolved.directory = static_cast<int>(fd);
    return true;
}

// A name that ends in "/" or "/." denotes a directory or nothing, never a file: "sig.txt/" is not
// sig.txt, and "new.txt/" is no name a file may be made at.
bool NamesADirectory(const char* name, std::size_t length) {
    if (name[length - 1] == '/') return true;
    return length == 1 ? name[0] == '.' : name[length - 1] == '.' && name[length - 2] == '/';
}

}  // namespace

int SysResolveName(std::span<const char> name, ResolvedName& resolved) {
    resolved.directory = -1;
    resolved.leaf[0] = '\0';
    resolved.steeredByAnother = false;
    std::size_t length = 0;
    while (length < name.size() && name[length] != '\0') ++length;
    if (length == 0) return ENOENT;
    if (length >= pathCapacity) return ENAMETOOLONG;
    const bool directoryOnly = NamesADirectory(name.data(), length);
    if (!directoryOnly && QuickWalk(name.data(), length, resolved)) return 0;
    // The walk runs on the daemon's worker, whose stack is small: its text lives in the caller's
    // ResolvedName.
    Walk walk{resolved.walk, Walk::end - length};
    std::memcpy(resolved.walk + walk.at, name.data(), length);
    resolved.walk[Walk::end] = '\0';

    Descriptor directory(OpenDirectory(AT_FDCWD, name[0] == '/' ? "/" : "."));
    if (directory.fd < 0) return errno;
    int links = 0;
    // The owners of the links followed that are neither the caller nor the superuser.
    constexpr uid_t nobodyYet = static_cast<uid_t>(-1);
    uid_t linkOwner = nobodyYet;
    bool severalLinkOwners = false;
    bool finalLinkFollowed = false;  // the leaf comes from the text of a link that was the last component
    bool haveLeaf = false;
    char component[leafCapacity];
    bool last = false;
    int error = 0;
    while (NextComponent(walk, component, last, error)) {
        if (std::strcmp(component, "..") == 0) {
            directory.Reset(OpenDirectory(directory.fd, ".."));
            if (directory.fd < 0) return errno;
            continue;
        }
        struct stat status{};
        if (fstatat(directory.fd, component, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing leaf is a file still to be made, but not at the end of a link, nor where
            // the name asks for a directory.
            if (errno != ENOENT || !last || finalLinkFollowed || directoryOnly) return errno;
            haveLeaf = true;
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > maxLinks) return ELOOP;
            if (!MayFollow(directory.fd, component, status)) return EPERM;
            if (status.st_uid != geteuid() && status.st_uid != 0) {
                severalLinkOwners = severalLinkOwners || (linkOwner != nobodyYet && linkOwner != status.st_uid);
                linkOwner = status.st_uid;
            }
            if (int failed = FollowLink(walk, directory.fd, component); failed != 0) return failed;
            // The text read must be that of the link the rule judged, not of one put in its place.
            struct stat again{};
            if (fstatat(directory.fd, component, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != status.st_ino ||
                again.st_dev != status.st_dev) {
                return EPERM;
            }
            if (resolved.walk[walk.at] == '/') {
                directory.Reset(OpenDirectory(AT_FDCWD, "/"));
                if (directory.fd < 0) return errno;
            }
            finalLinkFollowed = finalLinkFollowed || last;
            continue;
        }
        if (last && directoryOnly) return S_ISDIR(status.st_mode) ? EISDIR : ENOTDIR;
        if (last) {
            haveLeaf = true;
            break;
        }
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
        directory.Reset(OpenDirectory(directory.fd, component));
        if (directory.fd < 0) return errno;
    }
    if (error != 0) return error;
    // A name that ends in a directory ("dir/..", "/") has no leaf of its own: it names the
    // directory, which is not a file to read or rewrite.
    if (!haveLeaf) return EISDIR;
    if (linkOwner != nobodyYet && geteuid() == 0) {
        struct stat holder{};
        if (fstat(directory.fd, &holder) != 0) return errno;
        resolved.steeredByAnother = severalLinkOwners || holder.st_uid != linkOwner;
    }
    std::memcpy(resolved.leaf, component, sizeof component);
    resolved.directory = directory.Release();
    return 0;
}

int SysOpenReadResolved(std::span<const char> name, ResolvedName& walk) {
    if (int error = SysResolveName(name, walk); error != 0) return -error;
    int fd = OpenedAfterSignals(
        [&] { return openat(walk.directory, walk.leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW); });
    int error = errno;
    close(walk.directory);
    walk.directory = -1;
    return fd >= 0 ? fd : -error;
}

bool CopyName(std::span<char> destination, std::span<const char> name) {
    std::size_t length = 0;
    while (length < name.size() && name[length] != '\0') ++length;
    if (length >= destination.size()) return false;
    std::memcpy(destination.data(), name.data(), length);
    destination[length] = '\0';
    return true;
}
