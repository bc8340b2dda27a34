// The file-system calls beneath line files and the safe rewrite. Names are zero-terminated; a call
// that fails returns the system's error code (errno), a call that succeeds returns 0. Descriptors
// opened here are closed on exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class FileKind : std::uint8_t { Missing, Regular, Directory, SymbolicLink, Other };

struct FileInfo {
    FileKind kind = FileKind::Missing;
    std::uint32_t mode = 0;  // permission bits, setuid, setgid and sticky included
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Opens for reading without ever blocking (a FIFO that no one writes must not hang the caller).
// followLinks false refuses a symbolic link at the name. Returns the descriptor, or -errno.
int SysOpenRead(const char* name, bool followLinks);

// Creates or empties the file and opens it for writing (mode 0666 less the umask). Descriptor or -errno.
int SysCreate(const char* name);

// Creates a new file exclusively: fails when anything, a symbolic link included, has the name.
// Descriptor or -errno.
int SysCreateExclusive(const char* name, std::uint32_t mode);

// Reads up to the buffer's size; the number of bytes read (0 at the end), or -errno.
long SysRead(int fd, std::span<char> buffer);

// Writes all bytes, resuming after partial writes; 0 or the error of the first failing write.
int SysWriteAll(int fd, std::span<const char> data);

int SysClose(int fd);
int SysSync(int fd);

// Starts the disk writing of the range's written data without waiting for it, so that a later
// SysSync has less left to wait for. 0 or the error.
int SysStartWriteback(int fd, std::uint64_t offset, std::uint64_t length);

// Describes the name (not following a final symbolic link when followLinks is false) or the descriptor.
int SysStat(const char* name, bool followLinks, FileInfo& info);
int SysStat(int fd, FileInfo& info);

// Whether the calling user may write the file. A file with no write bit at all counts as read-only
// even for the superuser.
bool SysMayWrite(const char* name, const FileInfo& info);

int SysErase(const char* name);

// Renames without replacing: fails when the new name exists.
int SysRename(const char* oldName, const char* newName);

// Renames over the new name in one atomic step.
int SysReplace(const char* oldName, const char* newName);

// The canonical name of an existing file, every symbolic link resolved, cut-free: fails with
// ENAMETOOLONG when it does not fit the buffer.
int SysResolve(const char* name, std::span<char> resolved);

// Opens the directory and takes an exclusive advisory lock on it, waiting while another process
// holds it. Descriptor (release by SysClose) or -errno.
int SysLockDirectory(const char* directory);
