// SPDX-License-Identifier: ISC
// Is the file still the one read? The guard's snapshot, taken once when the file is opened, holds
// everything another writer's change would move: the file's identity, size and times, its mode,
// owner and group, a digest of every extended attribute a copy is given (its access ACL among
// them) and its inode flags. The copy is given the attributes of that very snapshot, and the
// checks before and after the exchange of names compare the file with it. A read lease, where one
// can be had, tells of every open of the file for writing and every truncation since it was taken;
// where the file's times cannot tell a change (whole seconds) and no lease was held from the first
// read on, the file is read again and its bytes compared with the first read's by their digest.
#pragma once

#include "common/digest.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The longest list of attribute names and the longest value the system keeps for one file.
inline constexpr std::size_t attributeNamesCapacity = 65536;
inline constexpr std::size_t attributeValueCapacity = 65536;
// The lease is looked at after every so many bytes read under it, so that a writer who broke it
// waits no longer in its open than the reading of one piece.
inline constexpr std::uint64_t leasePollBytes = 65536;

// What becomes of a read lease on the file.
enum class LeaseState : std::uint8_t {
    Untried,
    Held,         // taken, unbroken when last looked at
    Broken,       // another process opened the file for writing or truncated it since
    Refused,      // another process has the file open for writing (EAGAIN)
    Unavailable,  // not to be had here: another user's file, a file system without leases
};

// What a copy is given, and what the checks compare: the file's description with the digest of
// its given extended attributes and its inode flags.
struct Snapshot {
    FileInfo info;
    std::uint64_t attributes = 0;  // 0: none
    std::uint32_t listed = 0;      // how many extended attributes the digest holds
    std::uint32_t flags = 0;
};

struct Guard {
    Snapshot seen;             // the file as it was read: what the copy is given
    // The file's times tell every change after the snapshot: they have a sub-second part. Where they
    // cannot, and the lease was not held from the first read on, the checks read the file again.
    bool timesShowEveryChange = true;
    LeaseState lease = LeaseState::Untried;
    int leaseError = 0;        // the error of the lease refused or not to be had
    bool leasedFromRead = false;  // the lease was taken before the first byte was read
    std::uint64_t polledAt = 0;   // bytes read when the lease was last looked at
    // The bytes were found unchanged under a lease that stayed unbroken: while it stays so, they
    // need not be read again.
    bool checkedUnderLease = false;
    // The error of a look at the file that failed (its description, attributes, flags, lease or
    // bytes): such a look tells no change, and the reason given says what the system said.
    int lookError = 0;
    // The error of the last read-back of the copy's attributes that failed (0: it was read back):
    // a copy that could not be read back is told in the system's words.
    int copyLookError = 0;
    char names[attributeNamesCapacity];
    char value[attributeValueCapacity];
};

// Back to a guard that has seen nothing and holds no lease.
void ResetGuard(Guard& guard);

// The digest of the open file's given extended attributes and its inode flags, into the snapshot
// (its info left as it is). 0 or the error code of the call that failed.
[[nodiscard]] int ReadAttributes(Guard& guard, int fd, Snapshot& into);

// Whether the attributes of the snapshot (mode, owner, group, extended attributes, flags) equal
// the seen ones.
[[nodiscard]] bool SameAttributes(const Guard& guard, const Snapshot& now);

// Whether the copy open as fd holds the attributes of the snapshot seen: what it was given. A
// read-back that fails answers false with its error in guard.copyLookError (0 otherwise).
[[nodiscard]] bool CopyHoldsSeen(Guard& guard, int fd);
// The same where the copy's description and flags were just read back by the calls that gave
// them (SysCopyAttributes, SysCopyFlags): only its extended attributes are read.
[[nodiscard]] bool CopyHoldsSeen(Guard& guard, int fd, const FileInfo& info, std::uint32_t flags);

// Takes a read lease on the file open for reading as fd, and records what became of it.
void TakeLease(Guard& guard, int fd);
// Whether the lease taken is still unbroken; a broken one is recorded as Broken.
[[nodiscard]] bool LeaseUnbroken(Guard& guard, int fd);
// Whether no lease taken was broken: true where none was had.
[[nodiscard]] bool NoLeaseBroken(Guard& guard, int fd);
// While a lease is held from the first read: whether it is still unbroken, looked at only once
// another leasePollBytes were read (bytesRead in all).
[[nodiscard]] bool LeaseUnbrokenWhileReading(Guard& guard, int fd, std::uint64_t bytesRead);

// Whether the file open as fd, described as now, still holds what was read (a digest of every
// byte of the first read: read) with the attributes seen: its size and modification time, its
// attributes, and its bytes read again (into buffer) where neither its times nor a lease held
// from the first read can tell a change. The change time is the caller's to compare: an exchange of
// names sets it. A look that fails answers false with its error in guard.lookError (0 otherwise):
// the file could not be looked at, which is no change.
[[nodiscard]] bool StillAsRead(Guard& guard, int fd, const FileInfo& now, const Digest& read, std::span<char> buffer);
