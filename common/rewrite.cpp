// SPDX-License-Identifier: ISC
#include "common/rewrite.h"

#include "common/digest.h"
#include "common/text.h"
#include "platform/attributes.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr char temporaryExtension[] = "$$$";
constexpr std::uint32_t privateMode = 0600;  // a copy in progress is for no one else's eyes
constexpr std::uint32_t newFileMode = 0666;  // a file made from nothing: the umask decides
// Leftovers removed from the temporary name before the run gives up naming its copy.
constexpr int namingTries = 3;
constexpr std::uint32_t stickyBit = 01000;
// A fresh temporary name: NAME.$$$ and "." and this many letters or digits.
constexpr std::size_t freshSuffixLength = 6;
constexpr char freshAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Exchanges of names a run makes to undo a replacement while other saves keep landing at the name.
constexpr int exchangeBound = 8;
// The first two bytes of a script, which the system runs by the program they name.
constexpr char scriptMark[] = "#!";

// The steps of a rewrite that a check (CheckRewrite) leaves out, named here once: a check keeps no
// lock and waits for none, holds no lease, makes nothing anyone could see, and writes nothing. Each
// of these steps asks Runs() first; a new step that a check must not take joins the list.
enum class Step : std::uint8_t {
    LockDirectory,        // the directory's lock, waited for (the check only tries it: LockedElsewhere)
    LockFile,             // the file's lock, waited for (the check only tries it)
    WaitForWriter,        // the open tried again while another process's write lease refuses it
    HoldLease,            // the lease held over the rewrite (the check sees whether it can be had)
    WaitForTimes,         // the wait for the coarse clock to pass the file's times
    CopyAtTemporaryName,  // a copy made at the temporary name, where unnamed files are missing
    LockCopy,             // the copy's lock
    WriteCopy,            // everything from the copy's first byte on: written, synced, in place
};
constexpr Step stepsOfARewriteOnly[] = {Step::LockDirectory, Step::LockFile, Step::WaitForWriter, Step::HoldLease, Step::WaitForTimes,
                                        Step::CopyAtTemporaryName, Step::LockCopy, Step::WriteCopy};

bool Runs(const Rewrite& rewrite, Step step) {
    if (!rewrite.probe) return true;
    return std::find(std::begin(stepsOfARewriteOnly), std::end(stepsOfARewriteOnly), step) ==
           std::end(stepsOfARewriteOnly);
}

bool StartsScript(const char* bytes, std::size_t length) {
    return length >= 2 && bytes[0] == scriptMark[0] && bytes[1] == scriptMark[1];
}

// The part of one of the rewrite's stream buffers that its pieces use.
std::span<char> PieceOf(const Rewrite& rewrite, std::span<char, copyPieceSize> buffer) {
    return buffer.first(std::clamp(rewrite.pieceSize, minStreamBuffer, copyPieceSize));
}

// Records the rewrite's first failure; a later one is its consequence and changes nothing.
bool RecordFailure(Rewrite& rewrite, LeftAlone why, int error = 0) {
    if (rewrite.failure.why == LeftAlone::None) rewrite.failure = RewriteFailure{why, error};
    return false;
}

bool RecordFailure(Rewrite& rewrite, RewriteFailure failure) {
    return RecordFailure(rewrite, failure.why, failure.error);
}

void Release(int& fd) {
    if (fd >= 0) SysClose(fd);
    fd = -1;
}

// Times kept in whole seconds (a file system with small inodes, many FUSE and network file
// systems) stay the same through every change within the second: they cannot tell one.
bool TimesCanTell(const FileInfo& info) {
    return info.changed % nanosecondsPerSecond != 0;
}

LeftAlone WalkFailure(int error) {
    switch (error) {
        case EPERM:
        case ELOOP: return LeftAlone::LinkNotFollowed;
        case ENAMETOOLONG: return LeftAlone::NameTooLong;
        case EISDIR: return LeftAlone::NotRegular;
        case ENOTDIR: return LeftAlone::NotADirectory;
        case EACCES: return LeftAlone::NotWritable;
        default: return LeftAlone::Missing;
    }
}

// Why the file could not be opened for reading.
LeftAlone OpenFailure(int error) {
    switch (error) {
        case ELOOP: return LeftAlone::LinkNotFollowed;
        case EACCES: return LeftAlone::NotReadable;
        case EPERM:
        case EROFS: return LeftAlone::NotWritable;
        case ENOENT: return LeftAlone::Missing;
        // The open does not wait: another process's write lease, which it holds only while it has
        // the file open for writing, refuses it until that process lets the lease go.
        case EAGAIN: return LeftAlone::OpenForWriting;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EIO: return LeftAlone::ReadFailed;
        default: return LeftAlone::NotRegular;
    }
}

// Whether the answer of a permission check is a refusal (the mode, an ACL, a read-only file
// system, a running program's file): any other error is a check the system could not make.
bool RefusedByPermissions(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// The name walked under the link rule to its directory and leaf, and the temporary name formed.
RewriteFailure ResolveNames(Rewrite& rewrite, std::span<const char> name) {
    if (TextLength(name) == 0) return {LeftAlone::Missing, ENOENT};
    if (int error = SysResolveName(name, rewrite.file); error != 0) return {WalkFailure(error), error};
    // Another user's link that leads the superuser into a directory that user does not own is
    // not followed: that user would choose where the superuser writes.
    if (rewrite.file.steeredByAnother) {
        Release(rewrite.file.directory);
        return {LeftAlone::LinkNotFollowed, EPERM};
    }
    if (!TemporaryName(rewrite.tempName, rewrite.file.leaf)) {
        Release(rewrite.file.directory);
        return {LeftAlone::NameTooLong, ENAMETOOLONG};
    }
    return {};
}

// What is left of the rewrite's wait for locks: the directory's and the file's lock share one
// wait, so a run never waits longer than lockWaitMsecs in all.
std::uint32_t WaitLeft(const Rewrite& rewrite) {
    const std::uint64_t spent = ReadMsecs() - rewrite.lockWaitStart;
    return spent >= rewrite.lockWaitMsecs ? 0 : static_cast<std::uint32_t>(rewrite.lockWaitMsecs - spent);
}

// Whether another process holds the lock of what fd, a descriptor of the check's own, has open:
// the lock is tried without waiting and goes at once with the descriptor, so that the check keeps
// nothing from a rewrite. 0 (fd < 0 included: nothing to try), or the error a rewrite that waited
// in vain would meet.
int LockedElsewhere(int fd) {
    if (fd < 0) return 0;
    const int error = SysLockWithin(fd, 0);
    SysClose(fd);
    return error;
}

// Every rewrite by these programs takes the lock of the file's directory first where it may read
// the directory (a lock needs an open directory), so two rewrites there run one after the other.
// In a directory it may only write and search, the locks of the file and of the copy do that work.
bool LockDirectory(Rewrite& rewrite) {
    int fd = SysOpenDirectoryForLock(rewrite.file.directory);
    if (fd < 0) return true;
    if (!Runs(rewrite, Step::LockDirectory)) {
        rewrite.directoryLock = fd;  // held as a rewrite holds it, but not locked
        const int error = LockedElsewhere(SysOpenDirectoryForLock(rewrite.file.directory));
        return error == 0 || RecordFailure(rewrite, LeftAlone::Busy, error);
    }
    if (int error = SysLockWithin(fd, WaitLeft(rewrite)); error != 0) {
        SysClose(fd);
        return RecordFailure(rewrite, LeftAlone::Busy, error);
    }
    rewrite.directoryLock = fd;
    return true;
}

// A lease refused while another process has the file open for writing is tried again, this
// often, within the rewrite's wait.
constexpr std::uint32_t leaseRetryMsecs = 10;

// The read lease over the whole rewrite, taken before the first byte is read: tried again within
// the rewrite's wait while another process has the file open for writing. CheckRewrite takes it
// only to see whether it can be had, and lets it go at once.
bool LeaseFromRead(Rewrite& rewrite, int fd) {
    Guard& guard = rewrite.guard;
    if (!Runs(rewrite, Step::HoldLease)) {
        TakeLease(guard, fd);
        if (guard.lease == LeaseState::Held) static_cast<void>(SysReleaseLease(fd));
        return true;
    }
    if (!rewrite.leaseFromRead) return true;
    for (;;) {
        TakeLease(guard, fd);
        if (guard.lease != LeaseState::Refused) break;
        const std::uint32_t left = WaitLeft(rewrite);
        if (left == 0) return RecordFailure(rewrite, LeftAlone::OpenForWriting, EAGAIN);
        static_cast<void>(DosSleep(left < leaseRetryMsecs ? left : leaseRetryMsecs));
    }
    guard.leasedFromRead = guard.lease == LeaseState::Held;
    return true;
}

// Opens the file for reading, tried again within the rewrite's wait while another process holds a
// write lease on it: that process has it open for writing, and the open, which does not wait,
// is refused (EAGAIN) until it lets the lease go. The descriptor or -errno.
int OpenForReading(Rewrite& rewrite) {
    for (;;) {
        const int fd = SysOpenReadAt(rewrite.file.directory, rewrite.file.leaf);
        if (fd != -EAGAIN || !Runs(rewrite, Step::WaitForWriter)) return fd;
        const std::uint32_t left = WaitLeft(rewrite);
        if (left == 0) return fd;
        static_cast<void>(DosSleep(left < leaseRetryMsecs ? left : leaseRetryMsecs));
    }
}

// Opens and locks the file for reading, under the directory's lock. False for a file to be left alone.
bool OpenOriginal(Rewrite& rewrite, MissingFile missing) {
    ResetGuard(rewrite.guard);
    const int directory = rewrite.file.directory;
    int fd = OpenForReading(rewrite);
    // A file the permissions let the runner read, in a directory allowed at start, that cannot be
    // opened: where Landlock binds the process, it refuses the file, as for a directory mounted
    // again since the start. Its refusal stands at a second try; a refusal of the moment (a mode
    // taken away and given back meanwhile) does not, and is told by the permissions' own words.
    const bool confined = rewrite.allowed != nullptr && rewrite.allowed->filesConfined;
    if (fd == -EACCES && confined && SysMayReadAt(directory, rewrite.file.leaf) == 0) {
        fd = OpenForReading(rewrite);
        if (fd == -EACCES && SysMayReadAt(directory, rewrite.file.leaf) == 0) {
            return RecordFailure(rewrite, LeftAlone::OutsideAllowed, EACCES);
        }
    }
    if (fd < 0) {
        if (-fd != ENOENT) return RecordFailure(rewrite, OpenFailure(-fd), -fd);
        if (missing == MissingFile::Skip) return RecordFailure(rewrite, LeftAlone::Missing, ENOENT);
        if (int error = SysMayWriteDirectory(directory); error != 0) {
            return RecordFailure(rewrite, RefusedByPermissions(error) ? LeftAlone::DirectoryNotWritable : LeftAlone::ReadFailed,
                                 error);
        }
        return true;
    }
    AdoptDescriptor(rewrite.input, fd, FileAccess::Read);
    rewrite.input.source.report = &rewrite.failure;
    FileInfo info;
    // A look at the open file that fails says nothing of its kind: it could not be read.
    if (int error = SysStat(fd, info); error != 0) return RecordFailure(rewrite, LeftAlone::ReadFailed, error);
    if (info.kind != FileKind::Regular) return RecordFailure(rewrite, LeftAlone::NotRegular);
    // The error code stays with the reason: a read-only file system is told in its own words, and
    // a check the system could not make (an input/output error, a lack of memory) in its own.
    if (int error = SysMayWriteAt(directory, rewrite.file.leaf, info); error != 0) {
        return RecordFailure(rewrite, RefusedByPermissions(error) ? LeftAlone::NotWritable : LeftAlone::ReadFailed, error);
    }
    // The file's own lock: in a directory without a lock it keeps a second rewrite of the file out,
    // and it keeps the file's old version, once exchanged to the temporary name, from being taken
    // for a leftover before this run removes it.
    if (Runs(rewrite, Step::LockFile)) {
        if (int error = SysLockWithin(fd, WaitLeft(rewrite)); error != 0) return RecordFailure(rewrite, LeftAlone::Busy, error);
    } else if (int error = LockedElsewhere(SysOpenReadAt(directory, rewrite.file.leaf)); error != 0) {
        return RecordFailure(rewrite, LeftAlone::Busy, error);
    }
    rewrite.guard.seen.info = info;
    return true;
}

// The guard's snapshot of the file opened and locked (guard.h): what the copy is given and what
// the checks compare. Nothing to see of a file still to be made.
bool TakeSnapshot(Rewrite& rewrite) {
    const int fd = DescriptorOf(rewrite.input);
    if (fd < 0) return true;
    // The lease before the bytes: every byte read is then one no writer has touched since. The
    // description taken at the open stands: a write between it and the lease has moved the times
    // or the size it holds, and the checks find the file changed (its change time, where it was
    // still the coarse clock's, is looked at again below).
    if (!LeaseFromRead(rewrite, fd)) return false;
    Guard& guard = rewrite.guard;
    if (Runs(rewrite, Step::WaitForTimes) && SysTimesSettled(guard.seen.info) != 0) {
        if (int error = SysStatSettled(fd, guard.seen.info); error != 0) return RecordFailure(rewrite, LeftAlone::Changed, error);
    }
    if (int error = ReadAttributes(guard, fd, guard.seen); error != 0) {
        return RecordFailure(rewrite, LeftAlone::AttributesNotKept, error);
    }
    // An append-only or immutable file is left before its reading, though its copy is made later.
    if (FlagsRefuseReplacing(guard.seen.flags)) return RecordFailure(rewrite, LeftAlone::FlagsNotKept, EPERM);
    guard.timesShowEveryChange = TimesCanTell(guard.seen.info);
    // Under a lease held from the first read no other process writes the file: the checks need
    // no second read, and so no digest of the first.
    if (!guard.timesShowEveryChange && !guard.leasedFromRead) {
        DigestStart(rewrite.input.source.digest);
        rewrite.input.source.digesting = true;
    }
    AssignBuffer(rewrite.input, PieceOf(rewrite, rewrite.inputBuffer));
    rewrite.input.source.spare = PieceOf(rewrite, rewrite.inputSpare);
    return true;
}

// Whether the runner may remove the entry of the held directory: in a sticky directory only the
// entry's owner, the directory's and the superuser may.
bool MayRemove(const Rewrite& rewrite, const FileInfo& entry) {
    FileInfo directory;
    if (SysStat(rewrite.file.directory, directory) != 0) return true;  // the removal itself will tell
    const std::uint32_t self = ProcessUserId();
    return (directory.mode & stickyBit) == 0 || self == superuserId || entry.owner == self || directory.owner == self;
}

// Mixes the bits of a number (splitmix64's finalizer): every input bit moves every output bit.
std::uint64_t Mix(std::uint64_t value) {
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// A fresh temporary name, NAME.$$$.XXXXXX, into temp: only a likely free one, which its maker takes
// exclusively, trying another when it is taken. False when it would not fit.
bool FormFreshName(const Rewrite& rewrite, std::span<char> temp) {
    static std::uint64_t drawn = 0;
    if (!TemporaryName(temp, rewrite.file.leaf)) return false;
    const std::size_t length = TextLength(temp);
    if (length + 1 + freshSuffixLength >= temp.size()) return false;
    std::uint64_t bits = Mix(ReadMsecs() ^ Mix(++drawn) ^ Mix(rewrite.guard.seen.info.inode));
    temp[length] = '.';
    for (std::size_t i = 0; i < freshSuffixLength; ++i) {
        temp[length + 1 + i] = freshAlphabet[bits % (sizeof freshAlphabet - 1)];
        bits /= sizeof freshAlphabet - 1;
    }
    temp[length + 1 + freshSuffixLength] = '\0';
    return true;
}

// Makes the temporary name a fresh one: an entry at NAME.$$$ that the runner may not remove
// (another user's, in a sticky directory) must not keep the file from being rewritten.
RewriteFailure TakeFreshName(Rewrite& rewrite) {
    if (!FormFreshName(rewrite, rewrite.tempName)) return {LeftAlone::NameTooLong, ENAMETOOLONG};
    rewrite.freshName = true;
    return {};
}

// Removes what lies at the temporary name unless it is a live copy: a regular file there is
// removed only while this run holds its lock, and only when the name still denotes it. Busy when
// it is live (or cannot be locked), WriteFailed when it cannot be removed; with the error code of
// the call that failed. What the runner may not remove sends the copy to a fresh name instead.
RewriteFailure RemoveLeftover(Rewrite& rewrite) {
    const int directory = rewrite.file.directory;
    FileInfo there;
    if (SysStatAt(directory, rewrite.tempName, there) != 0) return {};
    if (!MayRemove(rewrite, there)) return TakeFreshName(rewrite);
    // A link or any other non-regular file is never a copy of a rewrite.
    if (there.kind != FileKind::Regular) {
        int error = SysEraseAt(directory, rewrite.tempName);
        return error == 0 ? RewriteFailure{} : RewriteFailure{LeftAlone::WriteFailed, error};
    }
    int fd = SysOpenReadAt(directory, rewrite.tempName);
    if (fd < 0) return {LeftAlone::Busy, -fd};
    RewriteFailure result;
    FileInfo held;
    if (int error = SysLockWithin(fd, 0); error != 0) {
        result = {LeftAlone::Busy, error};
    } else if (error = SysStat(fd, held); error != 0) {
        result = {LeftAlone::Busy, error};
    } else if (SysStatAt(directory, rewrite.tempName, there) == 0 && SameFile(there, held)) {
        // Gone or replaced meanwhile: not the file locked, and not for this run to remove.
        if (error = SysEraseAt(directory, rewrite.tempName); error != 0) result = {LeftAlone::WriteFailed, error};
    }
    SysClose(fd);  // the lock is held over the removal
    return result;
}

// Whether the copy holds the attributes of the snapshot the checks compare (holdsSeen, as read
// back from it). Its extended attributes were given from the file as it is now: a setfattr or
// setfacl since the snapshot gave it others, and so does a chmod, chown or chattr between the
// snapshot and a second giving after the writing; the file is then left for now (changed). The
// file as seen but the copy without them: the file system did not keep them, or the copy could
// not be read back, which is told in the system's words. A look at the file that fails tells
// neither: it could not be read, in the system's words.
bool GivenAsSeen(Rewrite& rewrite, bool holdsSeen) {
    Guard& guard = rewrite.guard;
    if (holdsSeen) return true;
    Snapshot now;
    const int fd = DescriptorOf(rewrite.input);
    int error = SysStat(fd, now.info);
    if (error == 0) error = ReadAttributes(guard, fd, now);
    if (error != 0) return RecordFailure(rewrite, LeftAlone::ReadFailed, error);
    if (!SameAttributes(guard, now)) return RecordFailure(rewrite, LeftAlone::Changed);
    return RecordFailure(rewrite, LeftAlone::AttributesNotKept, guard.copyLookError);
}

// The copy: a file without a name, locked before anyone could see it; where the file system has
// no unnamed files, made at the temporary name and locked at once. The descriptor, or -errno with
// the failure recorded; what was made is then closed (a copy at the temporary name is removed by
// Conclude). In a check where the file system has no unnamed files nothing is made
// (checkMadeNoCopy, -EOPNOTSUPP, no failure).
int CreateCopy(Rewrite& rewrite) {
    const int directory = rewrite.file.directory;
    const bool existed = rewrite.guard.seen.info.kind == FileKind::Regular;
    const std::uint32_t mode = existed ? privateMode : newFileMode;
    int fd = SysCreateUnnamed(directory, mode);
    if (fd == -EOPNOTSUPP && !Runs(rewrite, Step::CopyAtTemporaryName)) {
        // A copy made at the temporary name would be seen, and might meet a leftover to remove.
        rewrite.checkMadeNoCopy = true;
        return fd;
    }
    if (fd == -EOPNOTSUPP) {
        for (int tries = 0; tries < namingTries; ++tries) {
            if (RewriteFailure left = RemoveLeftover(rewrite); left.why != LeftAlone::None) {
                RecordFailure(rewrite, left);
                return -(left.error != 0 ? left.error : EEXIST);
            }
            fd = SysCreateExclusiveAt(directory, rewrite.tempName, mode);
            if (fd != -EEXIST) break;
        }
        rewrite.copyNamed = fd >= 0;
    }
    if (fd < 0) {
        bool refused = fd == -EACCES || fd == -EPERM || fd == -EROFS;
        RecordFailure(rewrite, refused ? LeftAlone::DirectoryNotWritable : LeftAlone::WriteFailed, -fd);
        return fd;
    }
    // The copy's identity first: Conclude removes a copy at the temporary name only when the name
    // still denotes it. One made there that cannot be described is removed by its name at once.
    int error = SysStat(fd, rewrite.copy);
    if (error != 0) {
        if (rewrite.copyNamed) SysEraseAt(directory, rewrite.tempName);
        rewrite.copyNamed = false;
    } else if (rewrite.copyLock = SysDuplicate(fd); rewrite.copyLock < 0) {
        error = -rewrite.copyLock;
    } else if (Runs(rewrite, Step::LockCopy)) {
        error = SysLockWithin(fd, 0);
    }
    if (error != 0) {
        SysClose(fd);
        RecordFailure(rewrite, LeftAlone::WriteFailed, error);
        return -error;
    }
    return fd;
}

// A directory whose names cannot be removed would keep every copy named in it: it is refused before
// anything is named there. Where its flags cannot be read (a file system without them, a directory
// the runner may not read) the rewrite goes on, and a failed removal or exchange will tell.
bool NamesRemovable(Rewrite& rewrite) {
    DirectoryFlags flags = DirectoryFlags::None;
    const int directory = rewrite.directoryLock >= 0 ? rewrite.directoryLock : rewrite.file.directory;
    if (SysDirectoryFlags(directory, flags) != 0) return true;
    if (flags == DirectoryFlags::AppendOnly) return RecordFailure(rewrite, LeftAlone::DirectoryAppendOnly);
    if (flags == DirectoryFlags::Immutable) return RecordFailure(rewrite, LeftAlone::DirectoryNotWritable);
    return true;
}

// The empty copy gets the file's owner, group, mode, ACL, extended attributes and inode flags, and
// is read back to hold those of the snapshot. 0 or the error, with the failure recorded.
int GiveCopyTheFilesAttributes(Rewrite& rewrite, int fd) {
    const Snapshot& seen = rewrite.guard.seen;
    FileInfo given = rewrite.copy;
    if (int error = SysCopyAttributes(DescriptorOf(rewrite.input), seen.info, seen.listed != 0, fd, given); error != 0) {
        RecordFailure(rewrite, LeftAlone::AttributesNotKept, error);
        return error;
    }
    // Flags that no call read back stay unknown, and cannot be taken for the snapshot's.
    std::uint32_t flags = ~std::uint32_t{0};
    if (int error = SysCopyFlags(seen.flags, fd, flags); error != 0) {
        RecordFailure(rewrite, LeftAlone::FlagsNotKept, error);
        return error;
    }
    if (!GivenAsSeen(rewrite, CopyHoldsSeen(rewrite.guard, fd, given, flags))) {
        return rewrite.failure.error != 0 ? rewrite.failure.error : EPERM;
    }
    return 0;
}

// The copy of a file that exists is made when its first byte must be written, the bytes before it
// found equal to the file's: a copy equal to the file is never made, and the file that does not
// change costs its reading alone. The copy's opener (copy.h): the descriptor, or -errno with the
// failure recorded.
int MakeCopyAtFirstDifference(void* context) {
    Rewrite& rewrite = *static_cast<Rewrite*>(context);
    if (!NamesRemovable(rewrite)) return -EPERM;
    const int fd = CreateCopy(rewrite);
    if (fd < 0) return fd;
    if (int error = GiveCopyTheFilesAttributes(rewrite, fd); error != 0) {
        SysClose(fd);
        return -error;
    }
    return fd;
}

// The copy's stream, held back against the file's bytes. A copy of a file that exists is made at
// the first byte that differs (MakeCopyAtFirstDifference); a check makes it at once and gives it
// the file's attributes, to find what a rewrite would meet, and so does a file made from nothing.
bool PrepareCopy(Rewrite& rewrite) {
    const bool existed = rewrite.guard.seen.info.kind == FileKind::Regular;
    if (existed && !rewrite.probe) {
        AdoptDeferred(rewrite.output, MakeCopyAtFirstDifference, &rewrite);
    } else {
        if (!NamesRemovable(rewrite)) return false;
        const int fd = CreateCopy(rewrite);
        if (fd < 0) return rewrite.checkMadeNoCopy;
        AdoptDescriptor(rewrite.output, fd, FileAccess::Write);
        if (existed && GiveCopyTheFilesAttributes(rewrite, fd) != 0) return false;
    }
    rewrite.output.sink.report = &rewrite.failure;
    AssignBuffer(rewrite.output, PieceOf(rewrite, rewrite.outputBuffer));
    rewrite.output.sink.writeAhead = true;
    // No byte of a copy equal to the file reaches the disk: none is written before the first that differs.
    if (existed) HoldBack(rewrite.output.sink, rewrite.input.source, PieceOf(rewrite, rewrite.compareBuffer));
    return true;
}

void CloseQuietly(LineFile& file) {
    if (file.handle != InvalidHandle || file.deferred) Close(file);
}

// Removes the copy where it has the temporary name, then lets go of everything held. The outcome
// is decided: the closes report nothing.
void Conclude(Rewrite& rewrite) {
    rewrite.input.source.report = nullptr;
    rewrite.output.sink.report = nullptr;
    CloseQuietly(rewrite.output);
    FileInfo there;
    if (rewrite.copyNamed && SysStatAt(rewrite.file.directory, rewrite.tempName, there) == 0 &&
        SameFile(there, rewrite.copy)) {
        SysEraseAt(rewrite.file.directory, rewrite.tempName);
    }
    rewrite.copyNamed = false;
    CloseQuietly(rewrite.input);
    Release(rewrite.copyLock);
    Release(rewrite.directoryLock);
    Release(rewrite.file.directory);
}

// Writes out and syncs the copy. Writing clears the setuid and setgid bits of a file that a
// process without the capability writes, and a file capability, so the attributes are given again.
bool CompleteCopy(Rewrite& rewrite) {
    Flush(rewrite.output);
    if (rewrite.failure.why == LeftAlone::None) ReleaseHeld(rewrite.output.sink);
    if (rewrite.failure.why != LeftAlone::None) return false;
    // The part equal to the file was written from the file, which no longer held it: changed meanwhile.
    if (rewrite.output.sink.originalChanged) return RecordFailure(rewrite, LeftAlone::Changed);
    int fd = DescriptorOf(rewrite.output);
    bool existed = rewrite.guard.seen.info.kind == FileKind::Regular;
    // Only setuid and setgid bits and a file capability (an extended attribute the snapshot counts
    // among those given) can have gone.
    constexpr std::uint32_t clearedByWriting = 06000;
    const Snapshot& seen = rewrite.guard.seen;
    bool mayHaveLost = existed && ((seen.info.mode & clearedByWriting) != 0 || seen.attributes != 0);
    if (mayHaveLost) {
        FileInfo written;
        if (int error = SysStat(fd, written); error != 0) return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
        if (int error = SysCopyAttributes(DescriptorOf(rewrite.input), seen.info, seen.listed != 0, fd, written); error != 0) {
            return RecordFailure(rewrite, LeftAlone::AttributesNotKept, error);
        }
        if (!GivenAsSeen(rewrite, CopyHoldsSeen(rewrite.guard, fd))) return false;
    }
    if (int error = SysSync(fd); error != 0) return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
    Close(rewrite.output);
    return rewrite.failure.why == LeftAlone::None;
}

// Gives the complete copy the temporary name, removing a leftover there first.
bool NameCopy(Rewrite& rewrite) {
    if (rewrite.copyNamed) return true;
    for (int tries = 0; tries < namingTries; ++tries) {
        int error = SysGiveName(rewrite.copyLock, rewrite.file.directory, rewrite.tempName);
        if (error == 0) {
            rewrite.copyNamed = true;
            return true;
        }
        if (error != EEXIST) return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
        if (RewriteFailure left = RemoveLeftover(rewrite); left.why != LeftAlone::None) return RecordFailure(rewrite, left);
    }
    return RecordFailure(rewrite, LeftAlone::Busy, EEXIST);
}

// Whether the file read still holds what the copy was made from, with the attributes the copy was
// given (guard.h), and no lease on it broken.
bool AsRead(Rewrite& rewrite, const FileInfo& now) {
    return StillAsRead(rewrite.guard, DescriptorOf(rewrite.input), now, rewrite.input.source.digest, rewrite.checkBuffer);
}

// A look of the checks at the file, by its descriptor or its name, that failed: its error is kept
// (a name that is gone is a change, no failure). 0 or the error.
int Looked(Rewrite& rewrite, int error) {
    if (error != 0 && error != ENOENT) rewrite.guard.lookError = error;
    return error;
}

// The checks found the file other than read, or could not look at it: the reason says which, a
// failed look in the system's words.
bool ChangedOrNotLooked(Rewrite& rewrite) {
    const int error = rewrite.guard.lookError;
    return error != 0 ? RecordFailure(rewrite, LeftAlone::ReadFailed, error) : RecordFailure(rewrite, LeftAlone::Changed);
}

// Whether the file at the name is still the one read, with the bytes read: checked immediately
// before the replacement.
bool Unchanged(Rewrite& rewrite) {
    // One look at the name: it still denotes the file read, and what it describes is that file.
    FileInfo now;
    rewrite.guard.lookError = 0;
    return Looked(rewrite, SysStatAt(rewrite.file.directory, rewrite.file.leaf, now)) == 0 &&
           SameFile(now, rewrite.guard.seen.info) && now.changed == rewrite.guard.seen.info.changed &&
           AsRead(rewrite, now);
}

// The exchange put the copy at the name, and what came out is not the file read, unchanged: a
// save landed at the name, or the file was written, after the last check. Exchanging again puts
// that version back. Another save may land between two exchanges, so the run goes on until what
// comes out is what it put in at the exchange before (its copy, first), which nothing newer has
// replaced; only its own copy is then removed. A version that the run moved aside and that a newer
// save has superseded stays at the temporary name, for the next run to remove as a leftover.
void UndoExchange(Rewrite& rewrite, FileInfo cameOut) {
    const int directory = rewrite.file.directory;
    FileInfo putBefore = rewrite.copy;
    for (int exchange = 1; exchange < exchangeBound; ++exchange) {
        if (SysExchangeAt(directory, rewrite.tempName, rewrite.file.leaf) != 0) break;
        FileInfo out;
        if (SysStatAt(directory, rewrite.tempName, out) != 0) break;
        if (SameFile(out, putBefore)) break;
        putBefore = cameOut;
        cameOut = out;
    }
    // Conclude removes the copy if it is what lies at the temporary name now.
}

// A file made from nothing takes its name only while nothing has it, so that a file another writer
// made there meanwhile stays. A copy with the temporary name moves by a rename that never
// replaces, or where the file system has none, by a second name and the removal of the first;
// where it has neither, the file is not made.
int NameNewFile(Rewrite& rewrite) {
    const int directory = rewrite.file.directory;
    if (!rewrite.copyNamed) return SysGiveName(rewrite.copyLock, directory, rewrite.file.leaf);
    int error = SysRenameNoReplaceAt(directory, rewrite.tempName, rewrite.file.leaf);
    if (error == 0) {
        rewrite.copyNamed = false;
        return 0;
    }
    if (error != EINVAL) return error;
    error = SysLinkAt(directory, rewrite.tempName, rewrite.file.leaf);
    // A temporary name that will not go stays for Conclude to try again, or for the next run.
    if (error == 0 && SysEraseAt(directory, rewrite.tempName) == 0) rewrite.copyNamed = false;
    return error;
}

// From the exchange on, the copy at the file's name is guarded by a read lease of its own, so that
// an undo never takes away a version another writer opened: the lease is refused while the copy
// is open for writing, so its last write descriptor goes, and its lock moves to a descriptor
// opened for reading by its temporary name. Where no lease can be had on it, copyLeaseError says why.
// named: the copy as opened by its name (kind Missing where it was not opened).
bool LeaseCopy(Rewrite& rewrite, FileInfo& named) {
    int fd = SysOpenReadAt(rewrite.file.directory, rewrite.tempName);
    if (fd < 0) {
        rewrite.copyLeaseError = -fd;
        return true;
    }
    FileInfo opened;
    if (int error = SysStat(fd, opened); error != 0 || !SameFile(opened, rewrite.copy)) {
        SysClose(fd);
        return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
    }
    named = opened;
    Release(rewrite.copyLock);
    rewrite.copyLock = fd;
    if (int error = SysLockWithin(fd, 0); error != 0) return RecordFailure(rewrite, LeftAlone::Busy, error);
    rewrite.copyLeaseError = SysTakeLease(fd);
    return true;
}

// Whether another writer took the copy at the file's name since the exchange: opened it for
// writing (its lease broken), wrote it, or changed its attributes (chmod, chown, setfacl, setfattr
// and chattr break no lease). named: the copy as it was just before the exchange.
bool CopyTaken(Rewrite& rewrite, const FileInfo& named) {
    if (rewrite.copyLeaseError == 0 && SysLeaseHeld(rewrite.copyLock) != 0) return true;
    FileInfo now;
    if (SysStat(rewrite.copyLock, now) != 0) return true;
    return now.size != named.size || now.modified != named.modified || !CopyHoldsSeen(rewrite.guard, rewrite.copyLock);
}

// Both versions have a writer: the one at the file's name stays, and the other moves from the
// temporary name to a fresh one, where no later run takes it for a leftover.
bool KeepBothVersions(Rewrite& rewrite) {
    char from[leafCapacity];
    std::memcpy(from, rewrite.tempName, sizeof from);
    if (TakeFreshName(rewrite).why == LeftAlone::None) {
        static_cast<void>(SysRenameNoReplaceAt(rewrite.file.directory, from, rewrite.tempName));
    }
    rewrite.copyNamed = false;
    return RecordFailure(rewrite, LeftAlone::VersionKept);
}

// A chmod, chown, setfacl, setfattr or chattr that found the file by its name just before the
// exchange may land on the old version after the look that found it as read: such a change goes
// to the copy, now at the name, unless the copy has been changed since (a later change stands).
void CarryLateAttributes(Rewrite& rewrite) {
    Guard& guard = rewrite.guard;
    const int input = DescriptorOf(rewrite.input);
    Snapshot old;
    if (SysStat(input, old.info) != 0 || ReadAttributes(guard, input, old) != 0 || SameAttributes(guard, old)) return;
    const int copy = rewrite.copyLock;
    FileInfo copyInfo;
    if (!CopyHoldsSeen(guard, copy) || SysStat(copy, copyInfo) != 0) return;
    static_cast<void>(SysCopyAttributes(input, old.info, old.listed != 0, copy, copyInfo));
    std::uint32_t flags = 0;
    static_cast<void>(SysCopyFlags(old.flags, copy, flags));
}

// After the exchange: what came out at the temporary name is the file read, unchanged, and goes;
// or it is a version another writer made meanwhile, which the exchange back puts at the name
// again, unless a writer took the copy at the name, whose version then stays beside the other.
// named: the copy as it was just before the exchange.
bool SettleTheExchange(Rewrite& rewrite, const FileInfo& named) {
    const int directory = rewrite.file.directory;
    const int input = DescriptorOf(rewrite.input);
    const Guard& guard = rewrite.guard;
    // What came out is described by its look at the temporary name: the file read, where it is.
    FileInfo cameOut;
    rewrite.guard.lookError = 0;
    if (Looked(rewrite, SysStatAt(directory, rewrite.tempName, cameOut)) == 0 &&
        SameFile(cameOut, guard.seen.info) && AsRead(rewrite, cameOut)) {
        // The old version is no one's but this run's: its lock is still held through the input,
        // and its lease, where it has one, unbroken.
        SysEraseAt(directory, rewrite.tempName);
        rewrite.copyNamed = false;
        static_cast<void>(SysReleaseLease(input));
        CarryLateAttributes(rewrite);
        return true;
    }
    // A writer who took the copy at the name must keep it: no undo then.
    if (CopyTaken(rewrite, named)) return KeepBothVersions(rewrite);
    UndoExchange(rewrite, cameOut);
    // One who took it between that look and the undo has the copy, now aside: it goes back to the
    // name, the latest writer's, and the other version stays beside it.
    if (CopyTaken(rewrite, named)) {
        FileInfo aside;
        if (SysStatAt(directory, rewrite.tempName, aside) == 0 && SameFile(aside, rewrite.copy)) {
            static_cast<void>(SysExchangeAt(directory, rewrite.tempName, rewrite.file.leaf));
        }
        return KeepBothVersions(rewrite);
    }
    return ChangedOrNotLooked(rewrite);
}

// The copy takes the file's place: by an exchange of the two names, after which what came out is
// checked to be the file read, unchanged; where the file system cannot exchange, the file is
// left. A lease on the file, taken here unless held from the first read, holds off
// every writer who would open it from the final checks to the end: one who has it open for
// writing already leaves the file for now, and one who opens it meanwhile waits in its open until
// the exchange stands or has been undone.
bool PutCopyInPlace(Rewrite& rewrite) {
    const int directory = rewrite.file.directory;
    if (rewrite.guard.seen.info.kind != FileKind::Regular) {
        int error = NameNewFile(rewrite);
        return error == 0 || RecordFailure(rewrite, error == EEXIST ? LeftAlone::Changed : LeftAlone::WriteFailed, error);
    }
    if (!NameCopy(rewrite)) return false;
    Guard& guard = rewrite.guard;
    const int input = DescriptorOf(rewrite.input);
    // The copy's lease first: the file's, which holds other writers off, is then held over as few
    // calls as the checks and the exchange need. The copy's name must denote the copy: opened by
    // it for the lease, or looked at.
    FileInfo named;
    const bool mayLease = guard.lease == LeaseState::Untried || guard.lease == LeaseState::Held;
    if (mayLease && !LeaseCopy(rewrite, named)) return false;
    if (named.kind == FileKind::Missing) {
        if (int error = SysStatAt(directory, rewrite.tempName, named); error != 0) {
            return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
        }
        if (!SameFile(named, rewrite.copy)) return RecordFailure(rewrite, LeftAlone::WriteFailed);
    }
    if (guard.lease == LeaseState::Untried) TakeLease(guard, input);
    if (guard.lease == LeaseState::Refused) return RecordFailure(rewrite, LeftAlone::OpenForWriting, guard.leaseError);
    if (!Unchanged(rewrite)) return ChangedOrNotLooked(rewrite);
    int error = SysExchangeAt(directory, rewrite.tempName, rewrite.file.leaf);
    // Without an exchange the copy could only be renamed over the file, with no way back: a save
    // landing after the last check would be lost with the old version, and a pass-through file
    // system's rename over an open file hides the name for a moment, so that other writers' opens
    // fail or make a new file that the copy then replaces. The file is left, with the reason.
    if (error == EINVAL) return RecordFailure(rewrite, LeftAlone::NoExchange, error);
    if (error != 0) return RecordFailure(rewrite, LeftAlone::WriteFailed, error);
    return SettleTheExchange(rewrite, named);
}

// Whether the file system of the file's directory can exchange names, asked of it for the check,
// which puts no copy in place: two empty files of its own at fresh temporary names, made
// exclusively (nothing of anyone else's is touched, and no run takes them for its leftovers),
// exchanged and removed at once. Where it cannot, the rewrite would leave the file. A probe that
// cannot be made tells nothing: the check then says what it found without it.
void ProbeExchange(Rewrite& rewrite) {
    const int directory = rewrite.file.directory;
    char names[2][leafCapacity];
    bool made[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (!FormFreshName(rewrite, names[i])) break;
        const int fd = SysCreateExclusiveAt(directory, names[i], 0600);
        if (fd < 0) break;
        SysClose(fd);
        made[i] = true;
    }
    const int error = made[1] ? SysExchangeAt(directory, names[0], names[1]) : 0;
    for (int i = 0; i < 2; ++i) {
        if (made[i]) static_cast<void>(SysEraseAt(directory, names[i]));
    }
    if (error == EINVAL) RecordFailure(rewrite, LeftAlone::NoExchange, error);
}

// Whether the complete copy equals the file byte for byte: every byte was held back as equal, and
// there are as many as the file holds. Nothing of it has been written, so it is dropped as it is.
bool CopyEqualsFile(Rewrite& rewrite) {
    LineFile& output = rewrite.output;
    Flush(output);
    return rewrite.failure.why == LeftAlone::None && AllHeld(output.sink) && output.sink.putOut == rewrite.guard.seen.info.size;
}

}  // namespace

bool TemporaryName(std::span<char> temp, const char* leaf) {
    // Formed in room for the longest leaf and ".$$$" behind it, so that nothing is cut: whether it
    // fits is decided by the name formed, not by the leaf's length (NAME.txt gives NAME.$$$, no longer).
    char formed[leafCapacity + sizeof temporaryExtension];
    if (!CopyName(std::span<char>(formed).first(leafCapacity), std::span<const char>(leaf, std::strlen(leaf) + 1))) {
        return false;
    }
    ChangeExtension(formed, WithTerminator(temporaryExtension));
    if (std::strcmp(formed, leaf) == 0) {
        AppendText(formed, WithTerminator("."));
        AppendText(formed, WithTerminator(temporaryExtension));
    }
    return CopyName(temp, formed);
}

bool BeginRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing) {
    rewrite.input = LineFile{};
    rewrite.output = LineFile{};
    rewrite.firstLineRead = false;
    rewrite.copyNamed = false;
    rewrite.freshName = false;
    rewrite.checkMadeNoCopy = false;
    rewrite.directoryLock = -1;
    rewrite.copyLock = -1;
    rewrite.copy = FileInfo{};
    rewrite.copyLeaseError = -1;
    ResetGuard(rewrite.guard);
    rewrite.unchanged = false;
    rewrite.lockWaitStart = ReadMsecs();
    rewrite.failure = ResolveNames(rewrite, name);
    if (rewrite.failure.why != LeftAlone::None) return false;
    int notKnown = 0;
    if (rewrite.allowed != nullptr && !IsAllowed(*rewrite.allowed, rewrite.file.directory, notKnown)) {
        Release(rewrite.file.directory);
        // A directory whose identity cannot be read now is tried again at the next rewrite.
        rewrite.failure = notKnown != 0 ? RewriteFailure{LeftAlone::ReadFailed, notKnown}
                                        : RewriteFailure{LeftAlone::OutsideAllowed, 0};
        return false;
    }
    if (!LockDirectory(rewrite) || !OpenOriginal(rewrite, missing) || !TakeSnapshot(rewrite) ||
        !PrepareCopy(rewrite)) {
        Conclude(rewrite);
        return false;
    }
    return true;
}

bool ReadNextText(Rewrite& rewrite, std::span<char> line, std::span<const char>& text) {
    LineFile& input = rewrite.input;
    text = line.first(0);
    if (rewrite.failure.why != LeftAlone::None) return false;
    // A read that fails ends the reading; the input has reported it (ReadFailed).
    // A writer who opened the file since the first read waits in its open: the copy is given up.
    if (!LeaseUnbrokenWhileReading(rewrite.guard, DescriptorOf(input), input.source.fetched)) {
        return ChangedOrNotLooked(rewrite);
    }
    if (ReadLineText(input, line, text)) {
        const std::size_t length = text.size();
        if (length >= line.size()) return RecordFailure(rewrite, LeftAlone::LineTooLong);
        const bool first = !rewrite.firstLineRead;
        rewrite.firstLineRead = true;
        if (first && StartsScript(text.data(), length)) return RecordFailure(rewrite, LeftAlone::Script);
        // A zero byte among the bytes read would end the line's text before them. The line is
        // still handed over; the reading ends at the next call.
        if (input.heldZero) RecordFailure(rewrite, LeftAlone::LostText);
        return true;
    }
    if (input.stoppedAtCtrlZ && MoreToRead(input)) RecordFailure(rewrite, LeftAlone::LostText);
    return false;
}

bool ReadNextLine(Rewrite& rewrite, std::span<char> line, std::size_t& length) {
    std::span<const char> text;
    const bool more = ReadNextText(rewrite, line, text);
    length = text.size();
    if (text.data() != line.data()) {
        std::memcpy(line.data(), text.data(), length);
        if (length < line.size()) line[length] = '\0';
    }
    return more;
}

void MarkLostText(Rewrite& rewrite) {
    RecordFailure(rewrite, LeftAlone::LostText);
}

void LeaveFile(Rewrite& rewrite, LeftAlone why) {
    RecordFailure(rewrite, why);
}

bool FinishRewrite(Rewrite& rewrite) {
    const bool existed = rewrite.guard.seen.info.kind == FileKind::Regular;
    bool replaced = false;
    if (rewrite.failure.why != LeftAlone::None) {
        // The line rule left the file.
    } else if (existed && (MoreToRead(rewrite.input) || rewrite.input.source.fetched != rewrite.guard.seen.info.size)) {
        // Fewer or more bytes than the file held at open: it was cut or grown meanwhile.
        RecordFailure(rewrite, LeftAlone::Changed);
    } else if (!Runs(rewrite, Step::WriteCopy)) {
        // The check ends here: the copy, unnamed and unwritten, goes with its descriptor. A lease
        // refused now, the file open for writing by another process, would leave the file as the
        // rewrite's final checks do.
        if (rewrite.guard.lease == LeaseState::Refused) RecordFailure(rewrite, LeftAlone::OpenForWriting, rewrite.guard.leaseError);
        if (existed && rewrite.failure.why == LeftAlone::None) ProbeExchange(rewrite);
    } else if (existed && CopyEqualsFile(rewrite)) {
        rewrite.unchanged = true;
        replaced = true;
    } else if (CompleteCopy(rewrite)) {
        replaced = PutCopyInPlace(rewrite);
    }
    Conclude(rewrite);
    return replaced;
}

bool BeginCheck(Rewrite& rewrite, std::span<const char> name, MissingFile missing) {
    rewrite.probe = true;
    if (BeginRewrite(rewrite, name, missing)) return true;
    rewrite.probe = false;
    return false;
}

RewriteFailure FinishCheck(Rewrite& rewrite) {
    FinishRewrite(rewrite);
    rewrite.probe = false;
    return rewrite.failure;
}

RewriteFailure CheckRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing, std::span<char> line) {
    if (!BeginCheck(rewrite, name, missing)) return rewrite.failure;
    std::size_t length = 0;
    while (ReadNextLine(rewrite, line, length)) {
    }
    return FinishCheck(rewrite);
}

bool OutlastsTheRewrite(const RewriteFailure& failure) {
    switch (failure.why) {
        case LeftAlone::LineTooLong:
        case LeftAlone::LostText:
        case LeftAlone::Script:
        // The file system cannot exchange names: that stays so while the file lies there.
        case LeftAlone::NoExchange: return true;
        // The runner may not give the copy what the file has, or the file system cannot hold it:
        // that stays so while the file does. Any other error of the copying (EIO, ENOMEM, a
        // descriptor limit) passes.
        case LeftAlone::AttributesNotKept: return failure.error == EPERM || failure.error == ENOTSUP;
        default: return false;
    }
}

void RememberRefusal(const Rewrite& rewrite, Refusal& refusal) {
    const bool lasting = OutlastsTheRewrite(rewrite.failure) && rewrite.guard.seen.info.kind == FileKind::Regular;
    refusal = lasting ? Refusal{rewrite.guard.seen.info, rewrite.failure} : Refusal{};
}

bool StillRefused(Rewrite& rewrite, std::span<const char> name, const Refusal& refusal) {
    if (refusal.failure.why == LeftAlone::None || ResolveNames(rewrite, name).why != LeftAlone::None) return false;
    FileInfo now;
    const FileInfo& then = refusal.file;
    // A file system that cannot exchange names stays so for the file that lies on it, whatever the
    // file holds: its identity alone tells, also where its times cannot tell a change (sshfs).
    const bool ofTheFileSystem = refusal.failure.why == LeftAlone::NoExchange;
    bool same = (ofTheFileSystem || TimesCanTell(then)) && SysStatAt(rewrite.file.directory, rewrite.file.leaf, now) == 0 &&
                SameFile(now, then) &&
                (ofTheFileSystem || (now.size == then.size && now.modified == then.modified && now.changed == then.changed));
    Release(rewrite.file.directory);
    if (same) rewrite.failure = refusal.failure;
    return same;
}
