// SPDX-License-Identifier: ISC
#include "platform/files.h"

#include "platform/clock.h"
#include "platform/descriptor_linux.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    return FileKind::Other;
}

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec;
}

void Describe(const struct stat& status, FileInfo& info) {
    info.kind = KindOf(status.st_mode);
    info.mode = status.st_mode & modeBits;
    info.owner = status.st_uid;
    info.group = status.st_gid;
    info.device = status.st_dev;
    info.inode = status.st_ino;
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.links = status.st_nlink;
    info.modified = Nanoseconds(status.st_mtim);
    info.changed = Nanoseconds(status.st_ctim);
}

int Result(int returned) {
    return returned == 0 ? 0 : errno;
}

int DescriptorOrError(int fd) {
    return fd >= 0 ? fd : -errno;
}

}  // namespace

long SysRead(int fd, std::span<char> buffer) {
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -errno;
    }
}

long SysReadAt(int fd, std::uint64_t offset, std::span<char> buffer) {
    for (;;) {
        ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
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

long SysCopyRange(int from, std::uint64_t offset, int to, std::uint64_t length) {
    auto at = static_cast<off_t>(offset);
    for (;;) {
        ssize_t copied = copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(length), 0);
        if (copied >= 0) return static_cast<long>(copied);
        if (errno != EINTR) return -errno;
    }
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

int SysStat(const char* name, FileInfo& info) {
    struct stat status{};
    if (stat(name, &status) != 0) {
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

namespace {

constexpr int settleTicks = 4;

std::int64_t MonotonicMsecs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int SysStatAt(int directory, const char* name, FileInfo& info) {
    struct stat status{};
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        info = FileInfo{};
        return errno;
    }
    Describe(status, info);
    return 0;
}

int SysOpenReadAt(int directory, const char* name) {
    return DescriptorOrError(OpenedAfterSignals(
        [&] { return openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW); }));
}

namespace {

// The permission check, asked again where a signal's handler interrupted it (a network file
// system asks its server).
int Access(int directory, const char* name, int mode, int flags) {
    for (;;) {
        if (faccessat(directory, name, mode, flags) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int SysMayWriteAt(int directory, const char* name, const FileInfo& info) {
    if ((info.mode & 0222) == 0) return EACCES;
    return Access(directory, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

int SysMayReadAt(int directory, const char* name) {
    return Access(directory, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

int SysMayWriteDirectory(int directory) {
    return Access(directory, ".", W_OK | X_OK, AT_EACCESS);
}

int SysOpenDirectoryForLock(int directory) {
    return DescriptorOrError(OpenedAfterSignals([&] { return openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

namespace {

// Tries without blocking, with a pause between tries, until the deadline: no timer and no signal,
// so the wait needs no thread of its own to aim at and ends at its deadline whatever else the
// process does. A holder's release is seen lockRetryMsecs late at most (0.6 ms on average against
// 0.1 ms for a blocking wait woken by the release, bench/ BM_LockWithinHandOver); other holders
// keep a lock for milliseconds.
int LockPollingUntil(int fd, std::uint32_t waitMsecs) {
    constexpr std::int64_t lockRetryMsecs = 1;
    const std::int64_t deadline = MonotonicMsecs() + waitMsecs;
    for (;;) {
        const std::int64_t left = deadline - MonotonicMsecs();
        if (left <= 0) return EWOULDBLOCK;
        if (!DosSleep(static_cast<std::uint32_t>(std::min(left, lockRetryMsecs)))) return EWOULDBLOCK;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    }
}

}  // namespace

int SysLockWithin(int fd, std::uint32_t waitMsecs) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) break;
    }
    if (errno != EWOULDBLOCK) return errno;
    if (waitMsecs == 0) return EWOULDBLOCK;
    return LockPollingUntil(fd, waitMsecs);
}

int SysTimesSettled(const FileInfo& info) {
    // Every change sets the change time. A kernel that stamps with the coarse clock gives a later
    // change a later time once that clock has moved past the time seen; a change time ahead of the
    // clock was stamped finely, by a kernel that gives the next change after a look at the time a
    // finer, later one. Only a change time equal to the coarse clock's reading may be given again.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return info.changed != Nanoseconds(now) ? 0 : EAGAIN;
}

int SysStatSettled(int fd, FileInfo& info) {
    // The coarse clock may lag a tick or more behind, so the wait looks again every settleStep,
    // for settleTicks ticks at most.
    constexpr std::uint32_t settleStepMsecs = 1;
    timespec resolution{};
    clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    const std::int64_t deadline = MonotonicMsecs() + settleTicks * (Nanoseconds(resolution) / 1000000 + 1);
    for (;;) {
        if (int error = SysStat(fd, info); error != 0) return error;
        if (SysTimesSettled(info) == 0) return 0;
        if (MonotonicMsecs() > deadline) return EAGAIN;
        static_cast<void>(DosSleep(settleStepMsecs));
    }
}

int SysCreateUnnamed(int directory, std::uint32_t mode) {
    int fd = OpenedAfterSignals(
        [&] { return openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode)); });
    if (fd >= 0) return fd;
    // Kernels and file systems without unnamed files answer in one of these ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -EOPNOTSUPP;
    return -errno;
}

int SysCreateExclusiveAt(int directory, const char* name, std::uint32_t mode) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    return DescriptorOrError(OpenedAfterSignals([&] { return openat(directory, name, flags, static_cast<mode_t>(mode)); }));
}

int SysGiveName(int fd, int directory, const char* name) {
    // Through the descriptor's entry in /proc: linking by the descriptor itself (AT_EMPTY_PATH)
    // needs a capability that an ordinary user lacks on older kernels. Where /proc is missing (a
    // chroot, a sandbox), the descriptor itself is tried: newer kernels let the file's opener
    // link it, older ones answer ENOENT again.
    char entry[64];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, entry, directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return Result(linkat(fd, "", directory, name, AT_EMPTY_PATH));
}

int SysDuplicate(int fd) {
    return DescriptorOrError(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int SysEraseAt(int directory, const char* name) {
    return Result(unlinkat(directory, name, 0));
}

int SysDirectoryFlags(int directory, DirectoryFlags& flags) {
    flags = DirectoryFlags::None;
    int bits = 0;
    int error = ioctl(directory, FS_IOC_GETFLAGS, &bits) == 0 ? 0 : errno;
    // A held directory's path descriptor takes no ioctl: the directory is opened for it.
    if (error == EBADF) {
        int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return errno;
        error = ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0 ? 0 : errno;
        close(fd);
    }
    if (error != 0) return error;
    if ((bits & FS_IMMUTABLE_FL) != 0) {
        flags = DirectoryFlags::Immutable;
    } else if ((bits & FS_APPEND_FL) != 0) {
        flags = DirectoryFlags::AppendOnly;
    }
    return 0;
}

// A file system that cannot rename with a flag answers EINVAL. ENOSYS is no file system's answer:
// the call was refused (the system-call filter), and a rename over the file in its place would
// be a weaker rewrite that nobody asked for. The call is made directly: the C library's
// renameat2 turns the kernel's ENOSYS into EINVAL.
namespace {

int RenameWithFlag(int directory, const char* oldName, const char* newName, unsigned flag) {
    return Result(static_cast<int>(syscall(SYS_renameat2, directory, oldName, directory, newName, flag)));
}

}  // namespace

int SysExchangeAt(int directory, const char* first, const char* second) {
    return RenameWithFlag(directory, first, second, RENAME_EXCHANGE);
}

int SysRenameNoReplaceAt(int directory, const char* oldName, const char* newName) {
    return RenameWithFlag(directory, oldName, newName, RENAME_NOREPLACE);
}

int SysLinkAt(int directory, const char* oldName, const char* newName) {
    return Result(linkat(directory, oldName, directory, newName, 0));
}

int SysReplaceAt(int directory, const char* oldName, const char* newName) {
    return Result(renameat(directory, oldName, directory, newName));
}

int SysTakeLease(int fd) {
    return Result(fcntl(fd, F_SETLEASE, F_RDLCK));
}

int SysLeaseHeld(int fd) {
    // While a lease is being broken the call answers with the type it is broken to.
    const int held = fcntl(fd, F_GETLEASE);
    if (held < 0) return errno;
    return held == F_RDLCK ? 0 : EAGAIN;
}

int SysReleaseLease(int fd) {
    return Result(fcntl(fd, F_SETLEASE, F_UNLCK));
}
