#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t createMode = 0666;
constexpr std::uint32_t attributeBits = 07777;

FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    return FileKind::Other;
}

void Describe(const struct stat& status, FileInfo& info) {
    info.kind = KindOf(status.st_mode);
    info.mode = status.st_mode & attributeBits;
    info.owner = status.st_uid;
    info.group = status.st_gid;
    info.device = status.st_dev;
    info.inode = status.st_ino;
}

int Result(int returned) {
    return returned == 0 ? 0 : errno;
}

int DescriptorOrError(int fd) {
    return fd >= 0 ? fd : -errno;
}

}  // namespace

int SysOpenRead(const char* name, bool followLinks) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    return DescriptorOrError(open(name, flags));
}

int SysCreate(const char* name) {
    return DescriptorOrError(open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, createMode));
}

int SysCreateExclusive(const char* name, std::uint32_t mode) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    return DescriptorOrError(open(name, flags, static_cast<mode_t>(mode)));
}

long SysRead(int fd, std::span<char> buffer) {
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -errno;
    }
}

int SysWriteAll(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int SysClose(int fd) {
    return Result(close(fd));
}

int SysSync(int fd) {
    return Result(fsync(fd));
}

int SysStartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
    return Result(sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE));
}

int SysStat(const char* name, bool followLinks, FileInfo& info) {
    struct stat status{};
    int result = followLinks ? stat(name, &status) : lstat(name, &status);
    if (result != 0) {
        info = FileInfo{};
        return errno;
    }
    Describe(status, info);
    return 0;
}

int SysStat(int fd, FileInfo& info) {
    struct stat status{};
    if (fstat(fd, &status) != 0) return errno;
    Describe(status, info);
    return 0;
}

bool SysMayWrite(const char* name, const FileInfo& info) {
    if ((info.mode & 0222) == 0) return false;
    return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

int SysErase(const char* name) {
    return Result(unlink(name));
}

int SysRename(const char* oldName, const char* newName) {
    if (renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just as well.
    if (link(oldName, newName) != 0) return errno;
    return Result(unlink(oldName));
}

int SysReplace(const char* oldName, const char* newName) {
    return Result(rename(oldName, newName));
}

int SysResolve(const char* name, std::span<char> resolved) {
    char full[PATH_MAX];
    if (realpath(name, full) == nullptr) return errno;
    std::size_t length = std::strlen(full);
    if (length >= resolved.size()) return ENAMETOOLONG;
    std::memcpy(resolved.data(), full, length + 1);
    return 0;
}

int SysLockDirectory(const char* directory) {
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            close(fd);
            return -error;
        }
    }
    return fd;
}
