// SPDX-License-Identifier: ISC
// The fault seam, for tests only: library platform_seam, the platform layer built a second time so
// that every Sys* call of files.h, names.h and attributes.h passes through a seam point. The
// programs link platform, which holds none of this (a test reads their symbols to prove it). Each
// call counts, may fail as a whole with an injected errno in the platform's one return convention
// (0 or the errno; a descriptor or a count, or -errno: files.h), and runs a test's hooks before and after it. Calls a
// Sys* call makes inside itself, and every call a hook makes, pass through uncounted.
//
//     SeamReset();                                      // no faults, no hooks, every count 0
//     SeamFail(SeamOp::SysRead, 3, EIO);                // the 3rd SysRead from now gives -EIO
//     SeamFailFrom(SeamOp::SysSync, 1, ENOSPC);         // every SysSync from the 1st on gives ENOSPC
//     SeamWithoutEffect(SeamOp::SysCopyFlags, 1);       // the 1st SysCopyFlags answers 0, gives nothing
//     SeamAfter(SeamOp::SysRead, [](const SeamCall& call) {
//         if (call.result == 0) scratch::AppendBytes(path, "x\n");  // a writer after the last read
//     });
//     SeamBefore(SeamOp::SysExchangeAt, [](const SeamCall&) { ... });
//     SeamCalls(SeamOp::SysStatAt);                     // calls so far
//     SeamWholeSecondTimes(true);                       // file times with no sub-second part
//     SeamWithoutUnnamedFiles(true);                    // SysCreateUnnamed gives -EOPNOTSUPP
//     SeamWithoutExchange(true);                        // SysExchangeAt gives EINVAL
//     SeamWithoutLeases(true);                          // SysTakeLease gives EINVAL
//     for (const SeamOperation& operation : SeamOperations())
//         for (int error : operation.errors) { ... }    // every call with every errno it can give
//
// One thread uses the seam at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// Every Sys* operation of the platform's file calls, one entry per declaration (the two SysStat
// overloads apart).
enum class SeamOp : std::uint8_t {
    SysRead, SysWriteAll, SysClose, SysSync, SysStartWriteback, SysStatName, SysStatOpen,
    SysStatAt, SysOpenReadAt, SysMayWriteAt, SysMayWriteDirectory, SysOpenDirectoryForLock,
    SysLockWithin, SysStatSettled, SysTimesSettled, SysCreateUnnamed, SysCreateExclusiveAt,
    SysGiveName, SysDuplicate, SysEraseAt, SysExchangeAt, SysReplaceAt,
    SysResolveName, SysOpenReadResolved, SysCopyAttributes, SysReadAt,
    SysRenameNoReplaceAt, SysLinkAt, SysDirectoryFlags, SysCopyFlags, SysCopyRange, SysTakeLease,
    SysLeaseHeld, SysReleaseLease, SysListAttributes, SysReadAttribute, SysReadFlags,
    SysMayReadAt,
};

// How an operation reports a failure, and so what an injected errno e makes it return.
enum class SeamReturn : std::uint8_t {
    Error,          // 0 or the errno: returns e
    NegativeError,  // a descriptor, a count or -errno: returns -e
};

struct SeamOperation {
    SeamOp op;
    const char* name;             // as declared: "SysRead"; the two overloads "SysStat" both
    SeamReturn convention;
    std::span<const int> errors;  // the errnos the operation can give the caller
};

// Every operation, in the order of SeamOp.
std::span<const SeamOperation> SeamOperations();
const SeamOperation& SeamOperationOf(SeamOp op);

struct SeamCall {
    SeamOp op;
    std::uint64_t number;  // 1 for the first call of the operation since SeamReset
    long result;           // after hooks: what the call returns (false 0, true 1); before hooks: 0
    int injected;          // the errno injected into this call, or 0
};
using SeamHook = std::function<void(const SeamCall&)>;

// Back to the plain platform: no faults, no hooks, no modes, every count 0.
void SeamReset();

// The call numbered nth (counted from SeamReset, 1 the first) fails with the errno; SeamFailFrom
// fails that one and every later one. A later SeamFail of the same operation replaces the earlier.
void SeamFail(SeamOp op, std::uint64_t nth, int error);
void SeamFailFrom(SeamOp op, std::uint64_t nth, int error);
// The call numbered nth answers 0 without being made, as a file system that takes a call and keeps
// nothing of it (inode flags it drops without an error): for an operation that answers 0 or the
// errno. It replaces a fault set before, as SeamFail does.
void SeamWithoutEffect(SeamOp op, std::uint64_t nth);

// Hooks run on every call of the operation, before it (after it was counted) and after it, a
// failing call included. One hook of each kind per operation; an empty hook removes it.
void SeamBefore(SeamOp op, SeamHook hook);
void SeamAfter(SeamOp op, SeamHook hook);

// Calls of the operation since SeamReset, failed ones included; and failures injected in all.
std::uint64_t SeamCalls(SeamOp op);
std::uint64_t SeamInjectedCount();

// File times as a file system that keeps whole seconds reports them: the modification and change
// times of every FileInfo handed out lose their sub-second part.
void SeamWholeSecondTimes(bool on);
// A file system without unnamed files (SysCreateUnnamed gives -EOPNOTSUPP) / whose rename takes
// no flags (SysExchangeAt and SysRenameNoReplaceAt give EINVAL). Such calls count, but not as
// injected failures.
void SeamWithoutUnnamedFiles(bool on);
void SeamWithoutExchange(bool on);
// A file system that grants no read leases: SysTakeLease gives EINVAL. A test whose own calls
// stand for another writer (a hook that writes the file) needs it: a lease its own process holds
// would keep that write waiting in its open for the system's lease-break time.
void SeamWithoutLeases(bool on);
