// SPDX-License-Identifier: ISC
#include "common/guard.h"

#include "platform/attributes.h"

#include <cerrno>
#include <cstring>

namespace {

// The digest of one attribute: its name with the zero byte that ends it, then its value.
std::uint64_t AttributeDigest(const char* name, std::size_t nameSize, std::span<const char> value) {
    Digest digest;
    DigestStart(digest);
    DigestAdd(digest, std::span<const char>(name, nameSize));
    DigestAdd(digest, value);
    return DigestValue(digest);
}

// The file's own bytes read again from the start, compared with the first read's digest; a lease
// held is looked at between pieces, and a broken one ends the reading as a change.
bool SameBytes(Guard& guard, int fd, const Digest& read, std::span<char> buffer) {
    Digest again;
    DigestStart(again);
    for (;;) {
        if (guard.lease == LeaseState::Held && !LeaseUnbroken(guard, fd)) return false;
        long got = SysReadAt(fd, again.length, buffer);
        if (got < 0) {
            guard.lookError = static_cast<int>(-got);
            return false;
        }
        if (got == 0) break;
        DigestAdd(again, std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
        if (again.length > read.length) return false;
    }
    return again.length == read.length && DigestValue(again) == DigestValue(read);
}

}  // namespace

void ResetGuard(Guard& guard) {
    guard.seen = Snapshot{};
    guard.timesShowEveryChange = true;
    guard.lease = LeaseState::Untried;
    guard.leaseError = 0;
    guard.leasedFromRead = false;
    guard.polledAt = 0;
    guard.checkedUnderLease = false;
    guard.lookError = 0;
    guard.copyLookError = 0;
}

namespace {

// The digest of the open file's given extended attributes, and their count, into the snapshot.
int ReadExtendedAttributes(Guard& guard, int fd, Snapshot& into) {
    into.attributes = 0;
    into.listed = 0;
    std::size_t length = 0;
    if (int error = SysListAttributes(fd, guard.names, length); error != 0) return error;
    // A sum of the attributes' digests: the same set in another order of listing gives the same.
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < length;) {
        const char* name = guard.names + at;
        const std::size_t nameSize = strnlen(name, length - at) + 1;
        std::size_t valueLength = 0;
        if (int error = SysReadAttribute(fd, name, guard.value, valueLength); error != 0) {
            // An attribute removed between the listing and its reading: the next look tells.
            return error == ENODATA ? EAGAIN : error;
        }
        sum += AttributeDigest(name, nameSize, std::span<const char>(guard.value, valueLength));
        ++into.listed;
        at += nameSize;
    }
    into.attributes = sum;
    return 0;
}

}  // namespace

int ReadAttributes(Guard& guard, int fd, Snapshot& into) {
    if (int error = ReadExtendedAttributes(guard, fd, into); error != 0) return error;
    return SysReadFlags(fd, into.flags);
}

bool SameAttributes(const Guard& guard, const Snapshot& now) {
    const Snapshot& seen = guard.seen;
    return now.info.mode == seen.info.mode && now.info.owner == seen.info.owner &&
           now.info.group == seen.info.group && now.attributes == seen.attributes && now.flags == seen.flags;
}

bool CopyHoldsSeen(Guard& guard, int fd) {
    Snapshot copy;
    guard.copyLookError = SysStat(fd, copy.info);
    if (guard.copyLookError == 0) guard.copyLookError = ReadAttributes(guard, fd, copy);
    return guard.copyLookError == 0 && SameAttributes(guard, copy);
}

bool CopyHoldsSeen(Guard& guard, int fd, const FileInfo& info, std::uint32_t flags) {
    Snapshot copy;
    copy.info = info;
    copy.flags = flags;
    guard.copyLookError = ReadExtendedAttributes(guard, fd, copy);
    return guard.copyLookError == 0 && SameAttributes(guard, copy);
}

void TakeLease(Guard& guard, int fd) {
    guard.leaseError = SysTakeLease(fd);
    if (guard.leaseError == 0) {
        guard.lease = LeaseState::Held;
    } else {
        guard.lease = guard.leaseError == EAGAIN ? LeaseState::Refused : LeaseState::Unavailable;
    }
}

bool LeaseUnbroken(Guard& guard, int fd) {
    if (guard.lease != LeaseState::Held) return false;
    const int error = SysLeaseHeld(fd);
    if (error == EAGAIN) guard.lease = LeaseState::Broken;
    // A look that failed tells nothing of the lease: the lease is not counted on, nor called broken.
    if (error != 0 && error != EAGAIN) {
        guard.lookError = error;
        return false;
    }
    return guard.lease == LeaseState::Held;
}

bool NoLeaseBroken(Guard& guard, int fd) {
    if (guard.lease == LeaseState::Held) return LeaseUnbroken(guard, fd);
    return guard.lease != LeaseState::Broken;
}

bool LeaseUnbrokenWhileReading(Guard& guard, int fd, std::uint64_t bytesRead) {
    if (!guard.leasedFromRead) return true;
    if (bytesRead < guard.polledAt + leasePollBytes) return guard.lease == LeaseState::Held;
    guard.polledAt = bytesRead;
    return LeaseUnbroken(guard, fd);
}

bool StillAsRead(Guard& guard, int fd, const FileInfo& now, const Digest& read, std::span<char> buffer) {
    Snapshot attributes;
    attributes.info = now;
    guard.lookError = 0;
    if (now.size != guard.seen.info.size || now.modified != guard.seen.info.modified) return false;
    if (int error = ReadAttributes(guard, fd, attributes); error != 0) {
        // An attribute removed between its listing and its reading is a change.
        if (error != EAGAIN) guard.lookError = error;
        return false;
    }
    if (!SameAttributes(guard, attributes)) return false;
    // A lease unbroken since the first read, or since the bytes were found unchanged: no one has
    // opened the file for writing since.
    if (guard.leasedFromRead || guard.checkedUnderLease) {
        if (LeaseUnbroken(guard, fd)) return true;
        if (guard.lookError != 0) return false;
    }
    if (!guard.timesShowEveryChange && !SameBytes(guard, fd, read, buffer)) return false;
    if (guard.lease != LeaseState::Held) return guard.lease != LeaseState::Broken;
    if (!LeaseUnbroken(guard, fd)) return false;
    guard.checkedUnderLease = true;
    return true;
}
