// SPDX-License-Identifier: ISC
// The file-system calls beneath line files and the safe rewrite. Names are zero-terminated;
// descriptors opened here are closed on exec.
//
// Every Sys* call of the platform (files.h, names.h, attributes.h) answers in one way: the
// system's error code (errno), never a flag or a sentinel of its own. A call that hands out a
// descriptor or a count returns it, or -errno; every other call returns 0 when it succeeds, or
// when the answer to its question is yes, and the errno otherwise (a question answered no has an
// errno of its own: EACCES, EAGAIN); what a call finds out beyond that goes into its arguments.
// An open, a read, a write, a copy, a lock or a permission check that a signal's handler
// interrupts (as on a network or FUSE file system) is made again: none of them answers EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class FileKind : std::uint8_t { Missing, Regular, Directory, SymbolicLink, Other };

// The bits of a mode that FileInfo keeps and a copy is given: permissions, setuid, setgid, sticky.
inline constexpr std::uint32_t modeBits = 07777;
inline constexpr std::uint32_t superuserId = 0;
inline constexpr std::int64_t nanosecondsPerSecond = 1000000000;

struct FileInfo {
    FileKind kind = FileKind::Missing;
    std::uint32_t mode = 0;  // modeBits: permission bits, setuid, setgid and sticky included
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t links = 0;     // names the file has; 0 once the last one is gone
    std::int64_t modified = 0;   // nanoseconds since the epoch
    std::int64_t changed = 0;    // the change time: every write, rename or attribute change sets it
};

// Whether the two descriptions are of one file: the same device and inode, neither missing.
inline bool SameFile(const FileInfo& a, const FileInfo& b) {
    return a.kind != FileKind::Missing && b.kind != FileKind::Missing && a.device == b.device && a.inode == b.inode;
}

// Reads up to the buffer's size; the number of bytes read (0 at the end), or -errno.
long SysRead(int fd, std::span<char> buffer);

// Reads up to the buffer's size at the offset, leaving the file's position where it was; as SysRead.
long SysReadAt(int fd, std::uint64_t offset, std::span<char> buffer);

// Writes all bytes, resuming after partial writes; 0 or the error of the first failing write.
int SysWriteAll(int fd, std::span<const char> data);

// Copies up to length bytes from the offset of one open file to the other's position, inside the
// kernel (a file system that shares blocks shares them): no byte passes through the caller. The
// position of `from` stays where it was. The number of bytes copied (0 at the end of `from`), or
// -errno; -EXDEV, -EINVAL, -EOPNOTSUPP or -ENOSYS where the files cannot be copied so.
long SysCopyRange(int from, std::uint64_t offset, int to, std::uint64_t length);

int SysClose(int fd);
int SysSync(int fd);

// Starts the disk writing of the range's written data without waiting for it, so that a later
// SysSync has less left to wait for. 0 or the error.
int SysStartWriteback(int fd, std::uint64_t offset, std::uint64_t length);

// Describes what the name denotes (symbolic links followed) or the open file.
int SysStat(const char* name, FileInfo& info);
int SysStat(int fd, FileInfo& info);

// The calls on a file in a held directory (see names.h): the name is one component, and a
// symbolic link at it is never followed.

int SysStatAt(int directory, const char* name, FileInfo& info);
// Opens for reading without blocking; a symbolic link at the name fails with ELOOP. Descriptor or -errno.
int SysOpenReadAt(int directory, const char* name);
// The three permission checks below answer a refusal, or an error of a check the system could
// not make (EIO, ENOMEM).
//
// Whether the calling user may write the file: 0, or why not as the system says it (EACCES, EROFS
// on a read-only file system, ETXTBSY; a file with no write bit at all counts as read-only even for
// the superuser: EACCES).
[[nodiscard]] int SysMayWriteAt(int directory, const char* name, const FileInfo& info);
// Whether the file's permissions let the calling user read it: 0, or the error (EACCES). The
// confinement (confine.h) is not asked, so an open it refuses is told from one the permissions refuse.
[[nodiscard]] int SysMayReadAt(int directory, const char* name);
// Whether the calling user may create and remove files in the directory: 0, or EACCES, EROFS.
[[nodiscard]] int SysMayWriteDirectory(int directory);

// Opens the held directory itself for reading, as a lock needs: -EACCES where the caller may not
// read it.
int SysOpenDirectoryForLock(int directory);

// Takes an exclusive advisory lock on the open file, trying again until waitMsecs have passed
// (0: one try). 0, EWOULDBLOCK when another holds it still, or the error.
int SysLockWithin(int fd, std::uint32_t waitMsecs);

// Describes the open file once its change time can no longer be given to a later change: file
// times move in ticks of a coarse clock, and a change within the tick of the time seen would leave
// every time as it was. Waits a few ticks at most; EAGAIN when the file goes on changing.
int SysStatSettled(int fd, FileInfo& info);
// Whether the change time described can no longer be given to a later change (then
// SysStatSettled would not wait): 0, or EAGAIN while it can.
[[nodiscard]] int SysTimesSettled(const FileInfo& info);

// Creates a file without a name in the directory (O_TMPFILE): no other process can see it or open
// it until SysGiveName. Descriptor or -errno; -EOPNOTSUPP where the file system has no such files.
int SysCreateUnnamed(int directory, std::uint32_t mode);
// Creates a new file exclusively at the name. Descriptor or -errno.
int SysCreateExclusiveAt(int directory, const char* name, std::uint32_t mode);
// Gives an unnamed file its name; EEXIST when something has the name.
int SysGiveName(int fd, int directory, const char* name);

int SysDuplicate(int fd);
int SysEraseAt(int directory, const char* name);
// The held directory's inode flags that keep names in it: an append-only directory (chattr +a)
// takes new names but lets none be removed or renamed, an immutable one (chattr +i) neither.
enum class DirectoryFlags : std::uint8_t { None, AppendOnly, Immutable };
// The directory is a held one or one open for reading (a lock's descriptor, which spares opening
// it again). 0 with the flags, or the error where they cannot be read (ENOTTY on a file system
// without them, EACCES for a directory the caller may not read).
int SysDirectoryFlags(int directory, DirectoryFlags& flags);
// Swaps the two names in one step; EINVAL where the file system cannot.
int SysExchangeAt(int directory, const char* first, const char* second);
// Renames over the new name in one step.
int SysReplaceAt(int directory, const char* oldName, const char* newName);
// Renames to a new name that nothing has: EEXIST when something has it; EINVAL where the file
// system cannot rename without replacing.
int SysRenameNoReplaceAt(int directory, const char* oldName, const char* newName);
// Gives the file a second name, which nothing may have: EEXIST when something has it; EPERM (or
// ENOSYS, EOPNOTSUPP) where the file system has no hard links.
int SysLinkAt(int directory, const char* oldName, const char* newName);

// Read leases. A read lease on a file open for reading can be taken only while no process, this
// one included, has the file open for writing; any later open of it for writing, or truncation,
// breaks the lease: the opener waits in its open until the holder lets the lease go (closes the
// descriptor or SysReleaseLease), or until the system's lease-break time has passed. An exchange
// or removal of names breaks no lease. The break is seen through SysLeaseHeld; the process
// ignores the signal the system sends with it (SIGIO).
//
// Takes a read lease: 0; EAGAIN while the file is open for writing; another error where no lease
// can be had (EACCES: another user's file without CAP_LEASE; EINVAL: a file system that grants
// none, or leases disabled).
int SysTakeLease(int fd);
// Whether the lease taken on the open file is still unbroken: 0, EAGAIN once it is broken (or
// being broken), or the error of the look.
[[nodiscard]] int SysLeaseHeld(int fd);
int SysReleaseLease(int fd);
