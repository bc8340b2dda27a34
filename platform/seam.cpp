// SPDX-License-Identifier: ISC
// The fault seam's points. This file and the platform sources are compiled with every Sys* name
// defined to SeamReal_<name> (CMakeLists.txt, MERVIK_SEAM_OPERATIONS), so the headers below
// declare the real calls under those names; the names are then given back, and each Sys* call
// defined here passes through its seam point to the real one.
#include "platform/attributes.h"
#include "platform/files.h"
#include "platform/names.h"

#include <array>
#include <cerrno>

#undef SysRead
#undef SysWriteAll
#undef SysClose
#undef SysSync
#undef SysStartWriteback
#undef SysStat
#undef SysStatAt
#undef SysOpenReadAt
#undef SysMayWriteAt
#undef SysMayWriteDirectory
#undef SysOpenDirectoryForLock
#undef SysLockWithin
#undef SysStatSettled
#undef SysTimesSettled
#undef SysCreateUnnamed
#undef SysCreateExclusiveAt
#undef SysGiveName
#undef SysDuplicate
#undef SysEraseAt
#undef SysDirectoryFlags
#undef SysExchangeAt
#undef SysReplaceAt
#undef SysResolveName
#undef SysOpenReadResolved
#undef SysCopyAttributes
#undef SysReadAt
#undef SysRenameNoReplaceAt
#undef SysLinkAt
#undef SysCopyFlags
#undef SysCopyRange
#undef SysTakeLease
#undef SysLeaseHeld
#undef SysReleaseLease
#undef SysListAttributes
#undef SysReadAttribute
#undef SysReadFlags
#undef SysMayReadAt

#include "platform/seam.h"

namespace {

// The errnos each operation can give its caller: what the system calls beneath it return for a
// regular file, a directory and a descriptor of the kinds the platform hands out.
constexpr int openErrors[] = {ENOENT, EACCES, EPERM, ELOOP, ENAMETOOLONG, EMFILE, ENFILE, ENOMEM, ENXIO, EIO};
constexpr int readErrors[] = {EIO, ENOMEM, EINVAL};
constexpr int writeErrors[] = {ENOSPC, EDQUOT, EIO, EFBIG};
constexpr int closeErrors[] = {EIO, ENOSPC, EDQUOT};
constexpr int syncErrors[] = {EIO, ENOSPC, EDQUOT, EROFS, EINVAL};
constexpr int writebackErrors[] = {EIO, ENOMEM, ENOSPC, EINVAL};
constexpr int statNameErrors[] = {ENOENT, EACCES, ELOOP, ENAMETOOLONG, ENOTDIR, ENOMEM, EOVERFLOW, EIO};
constexpr int statOpenErrors[] = {EIO, ENOMEM, EOVERFLOW};
constexpr int statAtErrors[] = {ENOENT, EACCES, ENOTDIR, ENOMEM, EOVERFLOW, EIO};
constexpr int mayWriteErrors[] = {EACCES, EROFS, ETXTBSY, EIO, ENOMEM};
constexpr int mayWriteDirectoryErrors[] = {EACCES, EROFS, EIO, ENOMEM};
constexpr int lockOpenErrors[] = {EACCES, EMFILE, ENFILE, ENOMEM};
constexpr int lockErrors[] = {EWOULDBLOCK, ENOLCK, EINVAL};
constexpr int settleErrors[] = {EAGAIN, EIO, ENOMEM, EOVERFLOW};
constexpr int settledErrors[] = {EAGAIN};
constexpr int createUnnamedErrors[] = {EOPNOTSUPP, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EMFILE, ENFILE, ENOMEM, EIO};
constexpr int createErrors[] = {EEXIST, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EMFILE, ENFILE, ELOOP, EISDIR, EIO};
constexpr int giveNameErrors[] = {EEXIST, ENOENT, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EMLINK, EIO};
constexpr int duplicateErrors[] = {EMFILE};
constexpr int eraseErrors[] = {ENOENT, EACCES, EPERM, EBUSY, EROFS, EISDIR, EIO};
constexpr int exchangeErrors[] = {EINVAL, ENOENT, EACCES, EPERM, EBUSY, EROFS, ENOSPC, EDQUOT, EIO};
constexpr int replaceErrors[] = {ENOENT, EACCES, EPERM, EBUSY, EROFS, EISDIR, ENOSPC, EDQUOT, EIO};
constexpr int resolveErrors[] = {EPERM, ENOENT, ENAMETOOLONG, ELOOP, ENOTDIR, EACCES, EMFILE, ENOMEM, EIO};
constexpr int copyAttributesErrors[] = {EPERM, EACCES, ENOTSUP, ENOSYS, ENOSPC, EDQUOT, E2BIG, EROFS, EIO};
constexpr int directoryFlagsErrors[] = {ENOTTY, EACCES, EMFILE, ENOMEM, EIO};

constexpr int renameNewErrors[] = {EEXIST, EINVAL, ENOENT, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EIO};
constexpr int linkErrors[] = {EEXIST, EPERM, ENOSYS, EOPNOTSUPP, EMLINK, EACCES, EROFS, ENOSPC, EDQUOT, EIO};
constexpr int flagsErrors[] = {EPERM, EACCES, EOPNOTSUPP, EROFS, EIO, ENOSPC};
constexpr int copyRangeErrors[] = {EXDEV, EINVAL, EOPNOTSUPP, ENOSYS, EIO, ENOSPC, EDQUOT, EFBIG};
constexpr int takeLeaseErrors[] = {EAGAIN, EACCES, EINVAL, ENOLCK, ENOMEM};
constexpr int leaseHeldErrors[] = {EAGAIN};
constexpr int releaseLeaseErrors[] = {EINVAL, ENOMEM};
constexpr int listAttributeNamesErrors[] = {ERANGE, EACCES, ENOMEM, EIO};
constexpr int readAttributeErrors[] = {ENODATA, ERANGE, EACCES, ENOMEM, EIO};
constexpr int readFlagsErrors[] = {EACCES, EIO};
constexpr int mayReadErrors[] = {EACCES, EIO, ENOMEM};
constexpr std::size_t operationCount = static_cast<std::size_t>(SeamOp::SysMayReadAt) + 1;

constexpr std::array<SeamOperation, operationCount> operations{{
    {SeamOp::SysRead, "SysRead", SeamReturn::NegativeError, readErrors},
    {SeamOp::SysWriteAll, "SysWriteAll", SeamReturn::Error, writeErrors},
    {SeamOp::SysClose, "SysClose", SeamReturn::Error, closeErrors},
    {SeamOp::SysSync, "SysSync", SeamReturn::Error, syncErrors},
    {SeamOp::SysStartWriteback, "SysStartWriteback", SeamReturn::Error, writebackErrors},
    {SeamOp::SysStatName, "SysStat", SeamReturn::Error, statNameErrors},
    {SeamOp::SysStatOpen, "SysStat", SeamReturn::Error, statOpenErrors},
    {SeamOp::SysStatAt, "SysStatAt", SeamReturn::Error, statAtErrors},
    {SeamOp::SysOpenReadAt, "SysOpenReadAt", SeamReturn::NegativeError, openErrors},
    {SeamOp::SysMayWriteAt, "SysMayWriteAt", SeamReturn::Error, mayWriteErrors},
    {SeamOp::SysMayWriteDirectory, "SysMayWriteDirectory", SeamReturn::Error, mayWriteDirectoryErrors},
    {SeamOp::SysOpenDirectoryForLock, "SysOpenDirectoryForLock", SeamReturn::NegativeError, lockOpenErrors},
    {SeamOp::SysLockWithin, "SysLockWithin", SeamReturn::Error, lockErrors},
    {SeamOp::SysStatSettled, "SysStatSettled", SeamReturn::Error, settleErrors},
    {SeamOp::SysTimesSettled, "SysTimesSettled", SeamReturn::Error, settledErrors},
    {SeamOp::SysCreateUnnamed, "SysCreateUnnamed", SeamReturn::NegativeError, createUnnamedErrors},
    {SeamOp::SysCreateExclusiveAt, "SysCreateExclusiveAt", SeamReturn::NegativeError, createErrors},
    {SeamOp::SysGiveName, "SysGiveName", SeamReturn::Error, giveNameErrors},
    {SeamOp::SysDuplicate, "SysDuplicate", SeamReturn::NegativeError, duplicateErrors},
    {SeamOp::SysEraseAt, "SysEraseAt", SeamReturn::Error, eraseErrors},
    {SeamOp::SysExchangeAt, "SysExchangeAt", SeamReturn::Error, exchangeErrors},
    {SeamOp::SysReplaceAt, "SysReplaceAt", SeamReturn::Error, replaceErrors},
    {SeamOp::SysResolveName, "SysResolveName", SeamReturn::Error, resolveErrors},
    {SeamOp::SysOpenReadResolved, "SysOpenReadResolved", SeamReturn::NegativeError, resolveErrors},
    {SeamOp::SysCopyAttributes, "SysCopyAttributes", SeamReturn::Error, copyAttributesErrors},
    {SeamOp::SysReadAt, "SysReadAt", SeamReturn::NegativeError, readErrors},
    {SeamOp::SysRenameNoReplaceAt, "SysRenameNoReplaceAt", SeamReturn::Error, renameNewErrors},
    {SeamOp::SysLinkAt, "SysLinkAt", SeamReturn::Error, linkErrors},
    {SeamOp::SysDirectoryFlags, "SysDirectoryFlags", SeamReturn::Error, directoryFlagsErrors},
    {SeamOp::SysCopyFlags, "SysCopyFlags", SeamReturn::Error, flagsErrors},
    {SeamOp::SysCopyRange, "SysCopyRange", SeamReturn::NegativeError, copyRangeErrors},
    {SeamOp::SysTakeLease, "SysTakeLease", SeamReturn::Error, takeLeaseErrors},
    {SeamOp::SysLeaseHeld, "SysLeaseHeld", SeamReturn::Error, leaseHeldErrors},
    {SeamOp::SysReleaseLease, "SysReleaseLease", SeamReturn::Error, releaseLeaseErrors},
    {SeamOp::SysListAttributes, "SysListAttributes", SeamReturn::Error, listAttributeNamesErrors},
    {SeamOp::SysReadAttribute, "SysReadAttribute", SeamReturn::Error, readAttributeErrors},
    {SeamOp::SysReadFlags, "SysReadFlags", SeamReturn::Error, readFlagsErrors},
    {SeamOp::SysMayReadAt, "SysMayReadAt", SeamReturn::Error, mayReadErrors},
}};

// SeamOperationOf takes a row by its index alone, so a row out of place would give a call another
// operation's convention, for instance a positive errno where the caller tests for a negative one.
// The assertion below turns that into a build error.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (static_cast<std::size_t>(operations[i].op) != i) return false;
    }
    return true;
}
static_assert(InOrder(), "the operation table follows the order of SeamOp");

struct Fault {
    std::uint64_t nth = 0;  // 0: none
    bool onwards = false;
    int error = 0;          // 0 with nth set: the call answers 0 without being made
};

struct OperationState {
    // Calls since the last SeamReset, not since a fault was armed. Calls made from inside a hook
    // are not counted.
    std::uint64_t calls = 0;
    Fault fault;
    SeamHook before;
    SeamHook after;
};

struct SeamState {
    std::array<OperationState, operationCount> operations;
    std::uint64_t injected = 0;
    bool wholeSeconds = false;
    bool withoutUnnamed = false;
    bool withoutExchange = false;
    bool withoutLeases = false;
    int depth = 0;  // inside a seam point: a hook's calls pass through
};

// Built on first use, so a Sys* call made while another file's static objects are being
// constructed already finds it ready.
SeamState& State() {
    static SeamState state;
    return state;
}

OperationState& StateOf(SeamOp op) {
    return State().operations[static_cast<std::size_t>(op)];
}

// Rounds down to a whole second, before 1970 as well. The remainder of a negative number is
// negative in C++, hence the correction: for -1 the part becomes 999999999 and the result
// -1000000000, where plain truncation would give 0, a later time than the real one.
std::int64_t WholeSeconds(std::int64_t nanoseconds) {
    std::int64_t part = nanoseconds % nanosecondsPerSecond;
    if (part < 0) part += nanosecondsPerSecond;
    return nanoseconds - part;
}

// Cuts only the modification and change times, in place. The stat wrappers call it inside their
// bodies, so a stat made by a hook is cut too, while an injected failure, which skips the body,
// leaves the caller's info untouched.
void Coarsen(FileInfo& info) {
    if (!State().wholeSeconds) return;
    info.modified = WholeSeconds(info.modified);
    info.changed = WholeSeconds(info.changed);
}

template <typename Result>
Result FailureOf(SeamReturn convention, int error) {
    switch (convention) {
        case SeamReturn::Error: return static_cast<Result>(error);
        case SeamReturn::NegativeError: return static_cast<Result>(-error);
    }
    return Result{};
}

// The error the call is to fail with: an injected fault, or a mode's answer (mode true), or 0.
int ErrorFor(SeamOp op, const OperationState& state, bool& mode) {
    const SeamState& seam = State();
    mode = true;
    if (op == SeamOp::SysCreateUnnamed && seam.withoutUnnamed) return EOPNOTSUPP;
    const bool renameFlag = op == SeamOp::SysExchangeAt || op == SeamOp::SysRenameNoReplaceAt;
    if (renameFlag && seam.withoutExchange) return EINVAL;
    if (op == SeamOp::SysTakeLease && seam.withoutLeases) return EINVAL;
    mode = false;
    const Fault& fault = state.fault;
    if (fault.nth == 0) return 0;
    bool hit = fault.onwards ? state.calls >= fault.nth : state.calls == fault.nth;
    return hit ? fault.error : 0;
}

// Whether the call is to answer 0 without being made (SeamWithoutEffect).
bool WithoutEffect(const OperationState& state) {
    const Fault& fault = state.fault;
    return fault.nth != 0 && fault.error == 0 && state.calls == fault.nth;
}

// The seam point: counts the call, runs the before hook, fails the call, skips it or makes it,
// runs the after hook. Inside another point (a hook's own calls) the call is made plainly. A call whose
// effect stays when it fails (a close lets the descriptor go all the same) is made, and its
// result replaced by the failure.
template <typename Body>
auto Point(SeamOp op, Body body, bool effectStays = false) -> decltype(body()) {
    using Result = decltype(body());
    SeamState& seam = State();
    if (seam.depth > 0) return body();
    OperationState& state = StateOf(op);
    SeamCall call{op, ++state.calls, 0, 0};
    ++seam.depth;
    if (state.before) state.before(call);
    bool mode = false;
    const int error = ErrorFor(op, state, mode);
    Result result{};
    if (error != 0) {
        if (effectStays) {
            --seam.depth;
            static_cast<void>(body());
            ++seam.depth;
        }
        if (!mode) {
            ++seam.injected;
            call.injected = error;
        }
        result = FailureOf<Result>(SeamOperationOf(op).convention, error);
    } else if (WithoutEffect(state)) {
        ++seam.injected;
    } else {
        --seam.depth;
        result = body();
        ++seam.depth;
    }
    call.result = static_cast<long>(result);
    if (state.after) state.after(call);
    --seam.depth;
    return result;
}

}  // namespace

std::span<const SeamOperation> SeamOperations() {
    return operations;
}

const SeamOperation& SeamOperationOf(SeamOp op) {
    return operations[static_cast<std::size_t>(op)];
}

// Drops the counters, faults, hooks, modes and the depth together. Call it between Sys* calls and
// not from a hook: the point that is running still uses its hook and lowers the depth when it
// ends.
void SeamReset() {
    State() = SeamState{};
}

// An operation holds one fault, so a new one replaces the last; nth 0 disarms it. As calls count
// from the last reset, nth 1 after three calls never strikes. The error is not compared with the
// operation's list, and with 0 the call goes through.
void SeamFail(SeamOp op, std::uint64_t nth, int error) {
    StateOf(op).fault = Fault{nth, false, error};
}

void SeamFailFrom(SeamOp op, std::uint64_t nth, int error) {
    StateOf(op).fault = Fault{nth, true, error};
}

void SeamWithoutEffect(SeamOp op, std::uint64_t nth) {
    StateOf(op).fault = Fault{nth, false, 0};
}

// One hook for each operation and side: a new one replaces the old, and an empty one removes it.
void SeamBefore(SeamOp op, SeamHook hook) {
    StateOf(op).before = std::move(hook);
}

void SeamAfter(SeamOp op, SeamHook hook) {
    StateOf(op).after = std::move(hook);
}

// Includes the calls that were made to fail.
std::uint64_t SeamCalls(SeamOp op) {
    return StateOf(op).calls;
}

std::uint64_t SeamInjectedCount() {
    return State().injected;
}

// Changes only what the stat calls report; the files keep their full times.
void SeamWholeSecondTimes(bool on) {
    State().wholeSeconds = on;
}

// SysCreateUnnamed then fails without trying, but its calls are still counted and its hooks still
// run.
void SeamWithoutUnnamedFiles(bool on) {
    State().withoutUnnamed = on;
}

// Covers SysRenameNoReplaceAt as well as the exchange.
void SeamWithoutExchange(bool on) {
    State().withoutExchange = on;
}

void SeamWithoutLeases(bool on) {
    State().withoutLeases = on;
}

// The seam points of the platform's calls.

long SysRead(int fd, std::span<char> buffer) {
    return Point(SeamOp::SysRead, [&] { return SeamReal_SysRead(fd, buffer); });
}

// An injected failure writes nothing at all: it stands for an error on the first byte, not for a
// write that stopped halfway.
int SysWriteAll(int fd, std::span<const char> data) {
    return Point(SeamOp::SysWriteAll, [&] { return SeamReal_SysWriteAll(fd, data); });
}

int SysClose(int fd) {
    // A close that fails still lets the descriptor go, as the system's close does.
    return Point(SeamOp::SysClose, [&] { return SeamReal_SysClose(fd); }, true);
}

int SysSync(int fd) {
    return Point(SeamOp::SysSync, [&] { return SeamReal_SysSync(fd); });
}

int SysStartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
    return Point(SeamOp::SysStartWriteback, [&] { return SeamReal_SysStartWriteback(fd, offset, length); });
}

int SysStat(const char* name, FileInfo& info) {
    return Point(SeamOp::SysStatName, [&] {
        int result = SeamReal_SysStat(name, info);
        Coarsen(info);
        return result;
    });
}

int SysStat(int fd, FileInfo& info) {
    return Point(SeamOp::SysStatOpen, [&] {
        int result = SeamReal_SysStat(fd, info);
        Coarsen(info);
        return result;
    });
}

int SysStatAt(int directory, const char* name, FileInfo& info) {
    return Point(SeamOp::SysStatAt, [&] {
        int result = SeamReal_SysStatAt(directory, name, info);
        Coarsen(info);
        return result;
    });
}

int SysOpenReadAt(int directory, const char* name) {
    return Point(SeamOp::SysOpenReadAt, [&] { return SeamReal_SysOpenReadAt(directory, name); });
}

int SysMayWriteAt(int directory, const char* name, const FileInfo& info) {
    return Point(SeamOp::SysMayWriteAt, [&] { return SeamReal_SysMayWriteAt(directory, name, info); });
}

int SysMayWriteDirectory(int directory) {
    return Point(SeamOp::SysMayWriteDirectory, [&] { return SeamReal_SysMayWriteDirectory(directory); });
}

int SysOpenDirectoryForLock(int directory) {
    return Point(SeamOp::SysOpenDirectoryForLock, [&] { return SeamReal_SysOpenDirectoryForLock(directory); });
}

// An injected failure, EWOULDBLOCK included, comes back at once, without the wait.
int SysLockWithin(int fd, std::uint32_t waitMsecs) {
    return Point(SeamOp::SysLockWithin, [&] { return SeamReal_SysLockWithin(fd, waitMsecs); });
}

// The times are cut only after the real call has returned, so its own decision does not rest on
// cut times.
int SysStatSettled(int fd, FileInfo& info) {
    return Point(SeamOp::SysStatSettled, [&] {
        int result = SeamReal_SysStatSettled(fd, info);
        Coarsen(info);
        return result;
    });
}

int SysTimesSettled(const FileInfo& info) {
    return Point(SeamOp::SysTimesSettled, [&] { return SeamReal_SysTimesSettled(info); });
}

int SysCreateUnnamed(int directory, std::uint32_t mode) {
    return Point(SeamOp::SysCreateUnnamed, [&] { return SeamReal_SysCreateUnnamed(directory, mode); });
}

int SysCreateExclusiveAt(int directory, const char* name, std::uint32_t mode) {
    return Point(SeamOp::SysCreateExclusiveAt, [&] { return SeamReal_SysCreateExclusiveAt(directory, name, mode); });
}

int SysGiveName(int fd, int directory, const char* name) {
    return Point(SeamOp::SysGiveName, [&] { return SeamReal_SysGiveName(fd, directory, name); });
}

int SysDuplicate(int fd) {
    return Point(SeamOp::SysDuplicate, [&] { return SeamReal_SysDuplicate(fd); });
}


int SysEraseAt(int directory, const char* name) {
    return Point(SeamOp::SysEraseAt, [&] { return SeamReal_SysEraseAt(directory, name); });
}

int SysExchangeAt(int directory, const char* first, const char* second) {
    return Point(SeamOp::SysExchangeAt, [&] { return SeamReal_SysExchangeAt(directory, first, second); });
}

int SysReplaceAt(int directory, const char* oldName, const char* newName) {
    return Point(SeamOp::SysReplaceAt, [&] { return SeamReal_SysReplaceAt(directory, oldName, newName); });
}

// An injected failure does not touch resolved, so its directory is not set to -1 as the real call
// does first. Callers must go by the returned error and not by that field.
int SysResolveName(std::span<const char> name, ResolvedName& resolved) {
    return Point(SeamOp::SysResolveName, [&] { return SeamReal_SysResolveName(name, resolved); });
}

// The real call resolves the name through SeamReal_SysResolveName, which has no seam point. One
// such open therefore counts once here and not under SysResolveName, and a fault armed for
// SysResolveName does not reach it.
int SysOpenReadResolved(std::span<const char> name, ResolvedName& walk) {
    return Point(SeamOp::SysOpenReadResolved, [&] { return SeamReal_SysOpenReadResolved(name, walk); });
}

int SysCopyAttributes(int fromFd, const FileInfo& from, bool fromLists, int toFd, FileInfo& copy) {
    return Point(SeamOp::SysCopyAttributes, [&] { return SeamReal_SysCopyAttributes(fromFd, from, fromLists, toFd, copy); });
}

long SysReadAt(int fd, std::uint64_t offset, std::span<char> buffer) {
    return Point(SeamOp::SysReadAt, [&] { return SeamReal_SysReadAt(fd, offset, buffer); });
}

long SysCopyRange(int from, std::uint64_t offset, int to, std::uint64_t length) {
    return Point(SeamOp::SysCopyRange, [&] { return SeamReal_SysCopyRange(from, offset, to, length); });
}

int SysMayReadAt(int directory, const char* name) {
    return Point(SeamOp::SysMayReadAt, [&] { return SeamReal_SysMayReadAt(directory, name); });
}

int SysRenameNoReplaceAt(int directory, const char* oldName, const char* newName) {
    return Point(SeamOp::SysRenameNoReplaceAt, [&] { return SeamReal_SysRenameNoReplaceAt(directory, oldName, newName); });
}

int SysLinkAt(int directory, const char* oldName, const char* newName) {
    return Point(SeamOp::SysLinkAt, [&] { return SeamReal_SysLinkAt(directory, oldName, newName); });
}

int SysCopyFlags(std::uint32_t from, int toFd, std::uint32_t& copyFlags) {
    return Point(SeamOp::SysCopyFlags, [&] { return SeamReal_SysCopyFlags(from, toFd, copyFlags); });
}

int SysDirectoryFlags(int directory, DirectoryFlags& flags) {
    return Point(SeamOp::SysDirectoryFlags, [&] { return SeamReal_SysDirectoryFlags(directory, flags); });
}

int SysTakeLease(int fd) {
    return Point(SeamOp::SysTakeLease, [&] { return SeamReal_SysTakeLease(fd); });
}

int SysLeaseHeld(int fd) {
    return Point(SeamOp::SysLeaseHeld, [&] { return SeamReal_SysLeaseHeld(fd); });
}

int SysReleaseLease(int fd) {
    return Point(SeamOp::SysReleaseLease, [&] { return SeamReal_SysReleaseLease(fd); });
}

int SysListAttributes(int fd, std::span<char> names, std::size_t& length) {
    return Point(SeamOp::SysListAttributes, [&] { return SeamReal_SysListAttributes(fd, names, length); });
}

int SysReadAttribute(int fd, const char* name, std::span<char> value, std::size_t& length) {
    return Point(SeamOp::SysReadAttribute, [&] { return SeamReal_SysReadAttribute(fd, name, value, length); });
}

int SysReadFlags(int fd, std::uint32_t& flags) {
    return Point(SeamOp::SysReadFlags, [&] { return SeamReal_SysReadFlags(fd, flags); });
}
