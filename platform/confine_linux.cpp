// SPDX-License-Identifier: ISC
#include "platform/confine.h"

#include "platform/attributes.h"
#include "platform/descriptor_linux.h"

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/kd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The rights the rewrite needs beneath a directory: reading the file and the copy, writing the
// copy (what an O_TMPFILE open needs), opening the directory for its lock, giving the copy a name
// (a link) and removing a leftover or the old version (the exchange).
constexpr std::uint64_t rewriteRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                        LANDLOCK_ACCESS_FS_REMOVE_FILE;
// The rights handled: those, and making and removing a directory, which are granted nowhere. An
// unhandled right is allowed everywhere, and the calls the rewrite makes (unlinkat, renameat2)
// would otherwise remove or move any directory. The other rights stay unhandled; the filter
// refuses their calls. All of them date from ABI 1, so every ABI restricts the same.
constexpr std::uint64_t handledRights = rewriteRights | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR;

// Past what Debian 12's headers know: from ABI 6 a ruleset can keep the process from signalling
// and from reaching the abstract unix sockets of processes outside it (a connection made before
// the restriction stays usable); from ABI 8 the restriction can bind every thread of the process
// at once, like the filter's SECCOMP_FILTER_FLAG_TSYNC.
constexpr int scopeAbi = 6;
constexpr std::uint64_t scopeAbstractSockets = 1U << 0;  // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
constexpr std::uint64_t scopeSignals = 1U << 1;          // LANDLOCK_SCOPE_SIGNAL
constexpr int everyThreadAbi = 8;
constexpr std::uint32_t restrictSelfEveryThread = 1U << 3;  // LANDLOCK_RESTRICT_SELF_TSYNC

// The ruleset's attributes as ABI 6 knows them; an older kernel takes the longer form as long as
// what it does not know is zero.
struct RulesetAttributes {
    std::uint64_t handledFiles;
    std::uint64_t handledNetwork;
    std::uint64_t scoped;
};

#if defined(MERVIK_SANITIZE)
// The sanitizers' runtime makes calls of its own at any moment (its reports, the leak check at the
// end, which stops the threads with a traced helper process): the sanitizer build installs no filter.
constexpr bool filterBuiltIn = false;
#else
constexpr bool filterBuiltIn = true;
#endif

int LandlockAbi() {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

bool FilterAvailable() {
    // Asks whether the filter's action is known: false where the kernel has no seccomp filters.
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// The threads of the process (the 20th field of /proc/self/stat); 0 where that cannot be read.
int ThreadCount() {
    Descriptor status(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    if (status.fd < 0) return 0;
    char text[1024];
    const ssize_t got = read(status.fd, text, sizeof text - 1);
    if (got <= 0) return 0;
    text[got] = '\0';
    // The name in parentheses may hold anything: the fields count from the last ')', the state
    // being the third.
    const char* field = std::strrchr(text, ')');
    constexpr int threadsField = 20;
    for (int number = 2; field != nullptr && number < threadsField; ++number) field = std::strchr(field + 1, ' ');
    return field != nullptr ? std::atoi(field + 1) : 0;
}

// The rules on the held directories: 0 once they bind the process, or the error of the call that
// failed; nothing is restricted unless every rule could be made.
int RestrictFiles(std::span<const int> directories, int abi) {
    RulesetAttributes ruleset{handledRights, 0, abi >= scopeAbi ? scopeAbstractSockets | scopeSignals : 0};
    Descriptor rules(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules.fd < 0) return errno;
    for (int directory : directories) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rewriteRights;
        beneath.parent_fd = directory;
        if (syscall(SYS_landlock_add_rule, rules.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) return errno;
    }
    std::uint32_t flags = abi >= everyThreadAbi ? restrictSelfEveryThread : 0;
    return syscall(SYS_landlock_restrict_self, rules.fd, flags) == 0 ? 0 : errno;
}

// The calls the programs make once they are confined, by group: those of traces of the whole test
// suite (tools/trace-calls), and those of paths the suite does not show, each group saying which.
// A call left out fails with ENOSYS: the C library then takes its older way (clone3 gives way to
// clone), and the programs read ENOSYS from a call they need as a failure, never as a file
// system that cannot. Some calls are allowed only with the arguments the programs give them
// (Rule, below).
#define CALL(name) SYS_##name

// Which arguments a call is allowed with.
enum class Rule : std::uint8_t {
    Any,
    Thread,          // clone: the C library's thread creation, nothing else
    OwnProcess,      // kill, tgkill: the process itself (the end by a signal, an abort)
    FileDescriptor,  // fchmod, fchown, fsetxattr: a descriptor above standard error
    Ioctl,           // ... and only the requests below
    Fcntl,           // the commands below
    OwnThreadIdle,   // sched_setscheduler: the calling thread, to SCHED_IDLE
    OwnThreadIo,     // ioprio_set: the calling thread
    Connected,       // sendto: no address, the socket's own peer
    Rename,          // renameat2: no flag, RENAME_NOREPLACE or RENAME_EXCHANGE
};

struct AllowedCall {
    long number;
    Rule rule = Rule::Any;
};

constexpr AllowedCall allowedCalls[] = {
    // The name walk, the rewrite and its checks, the attributes of the copy.
    {CALL(openat)}, {CALL(openat2)}, {CALL(close)}, {CALL(read)}, {CALL(write)}, {CALL(newfstatat)},
    {CALL(readlinkat)}, {CALL(faccessat2)}, {CALL(flock)}, {CALL(fcntl), Rule::Fcntl}, {CALL(fsync)},
    {CALL(sync_file_range)}, {CALL(linkat)}, {CALL(unlinkat)}, {CALL(renameat2), Rule::Rename},
    {CALL(fchown), Rule::FileDescriptor}, {CALL(fchmod), Rule::FileDescriptor}, {CALL(fgetxattr)},
    {CALL(fsetxattr), Rule::FileDescriptor}, {CALL(flistxattr)}, {CALL(geteuid)},
    {CALL(ioctl), Rule::Ioctl},
    // The second read of a file whose times cannot tell a change, and the comparison of the copy
    // with the file before its bytes are written; the part of the copy equal to the file, copied
    // from the file inside the kernel.
    {CALL(pread64)}, {CALL(copy_file_range)},
    // Not in the traces: the C library's access check with AT_EACCESS on a kernel without faccessat2.
    {CALL(faccessat)}, {CALL(getuid)}, {CALL(getgid)}, {CALL(getegid)},
    {CALL(getgroups)},
    // Memory: the line buffer of each cycle, the C library's allocator and its per-thread arenas.
    {CALL(brk)}, {CALL(mmap)}, {CALL(munmap)}, {CALL(mprotect)}, {CALL(madvise)},
    // The worker thread, its idle priority, the semaphore and the C++ library's locks.
    {CALL(clone), Rule::Thread}, {CALL(futex)}, {CALL(set_robust_list)}, {CALL(rseq)},
    {CALL(sched_setscheduler), Rule::OwnThreadIdle}, {CALL(ioprio_set), Rule::OwnThreadIo},
    {CALL(gettid)}, {CALL(getpid)},
    // The clock (clock_gettime and clock_getres where the vDSO does not answer), the pauses, a pause
    // resumed after a stop (Ctrl-Z, a tracer).
    {CALL(clock_gettime)}, {CALL(clock_getres)}, {CALL(clock_nanosleep)}, {CALL(restart_syscall)},
    // The termination signals, the chain's thread and the ends: by signal, RunTimeError and
    // EndProgram.
    {CALL(rt_sigaction)}, {CALL(rt_sigprocmask)}, {CALL(rt_sigreturn)}, {CALL(rt_sigtimedwait)},
    {CALL(pause)}, {CALL(exit)}, {CALL(exit_group)}, {CALL(kill), Rule::OwnProcess},
    {CALL(tgkill), Rule::OwnProcess},
    // Not in the traces: the notify datagrams on the socket connected at the start, and the tone's
    // look for a speaker device.
    {CALL(sendto), Rule::Connected}, {CALL(getdents64)},
    // The daemon's look whether standard error takes a line without a wait.
    {CALL(poll)}, {CALL(ppoll)},
};

// The ioctl requests made: the console tone, the inode flags of a file's directory, and those
// given to the copy.
constexpr std::uint32_t ioctlRequests[] = {KDMKTONE, FS_IOC_GETFLAGS, FS_IOC_SETFLAGS};
// The fcntl commands made: the duplicate of a descriptor, and a read lease taken, given back and
// looked at.
constexpr std::uint32_t fcntlCommands[] = {F_DUPFD_CLOEXEC, F_SETLEASE, F_GETLEASE};
constexpr std::uint32_t renameFlags[] = {0, RENAME_NOREPLACE, RENAME_EXCHANGE};
// What the C library's pthread_create passes to clone.
constexpr std::uint32_t threadFlags[] = {CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                         CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                         CLONE_CHILD_CLEARTID};
constexpr std::uint32_t zero[] = {0};
constexpr std::uint32_t idlePolicy[] = {SCHED_IDLE};
constexpr std::uint32_t ioprioWhoProcess[] = {1};  // IOPRIO_WHO_PROCESS
constexpr std::uint32_t lastStandardDescriptor[] = {2};

// The architecture of the calls allowed: the calls were traced and tested on x86-64 alone. A call
// made through another one (int 0x80, i386's numbers) is refused like any call left out, and so is
// an x32 call (its numbers have bit 30 set, which no allowed number has).
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#else
#error "the system-call filter knows the calls of x86-64 only: trace and test another architecture's first"
#endif

// The filter is a short BPF program of our own rather than libseccomp's: the same rules built with
// the library took 0.42 ms at every start (0.26 ms with its tree of comparisons), the whole
// confinement with this filter 0.13 ms (PERFORMANCE.md). Most of it is the kernel's, which runs a
// filter for every call number as it loads it, so the time grows with the comparisons a call
// meets: this one searches the allowed numbers in halves, and a call allowed only with some
// arguments meets their checks at the end of its search, so the calls allowed whole pass no
// argument check on their way. Confinement.TheInstalledFilterOverEveryCallNumber reads the
// installed program back and runs it over every call number.
constexpr std::size_t filterCapacity = 512;
constexpr std::size_t longestJump = 255;  // a conditional jump's offset is 8 bits

// Where BPF loads a word of a call's argument: the low word, or the high one of a pointer.
constexpr std::uint32_t ArgumentWord(unsigned argument, bool high = false) {
    const std::uint32_t at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
    return (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) == high ? at + 4 : at;
}

struct FilterProgram {
    std::array<sock_filter, filterCapacity> code{};
    std::size_t length = 0;
    bool broken = false;  // full, or a jump too far for 8 bits
    std::size_t Add(unsigned op, std::uint32_t value) {
        if (length == code.size()) {
            broken = true;
            return length - 1;
        }
        code[length] = sock_filter{static_cast<std::uint16_t>(op), 0, 0, value};
        return length++;
    }
    // The conditional jump at `from` goes to `to` when its test holds (or fails).
    void JumpTrue(std::size_t from, std::size_t to) { code[from].jt = Offset(from, to); }
    void JumpFalse(std::size_t from, std::size_t to) { code[from].jf = Offset(from, to); }
    std::uint8_t Offset(std::size_t from, std::size_t to) {
        if (broken || to <= from || to - from - 1 > longestJump) {
            broken = true;
            return 0;
        }
        return static_cast<std::uint8_t>(to - from - 1);
    }
};

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// One test of an argument's word: equal to one of the values, or (above) greater than the one.
struct ArgumentTest {
    std::uint32_t word;
    std::span<const std::uint32_t> values;
    bool above = false;
};

// Allows the call when every test holds, refuses it otherwise. The accumulator's call number is
// not needed after: the block ends in a return.
void AllowWhen(FilterProgram& filter, std::span<const ArgumentTest> tests) {
    std::array<std::size_t, 16> failing{};
    std::size_t failingCount = 0;
    for (const ArgumentTest& test : tests) {
        filter.Add(BPF_LD | BPF_W | BPF_ABS, test.word);
        if (test.above) {
            failing[failingCount++] = filter.Add(BPF_JMP | BPF_JGT | BPF_K, test.values[0]);
            continue;
        }
        std::array<std::size_t, 8> matching{};
        for (std::size_t i = 0; i < test.values.size(); ++i) {
            matching[i] = filter.Add(BPF_JMP | BPF_JEQ | BPF_K, test.values[i]);
        }
        const std::size_t next = filter.length;
        for (std::size_t i = 0; i + 1 < test.values.size(); ++i) filter.JumpTrue(matching[i], next);
        failing[failingCount++] = matching[test.values.size() - 1];
    }
    filter.Add(BPF_RET | BPF_K, allow);
    const std::size_t refusal = filter.Add(BPF_RET | BPF_K, refuse);
    for (std::size_t i = 0; i < failingCount; ++i) filter.JumpFalse(failing[i], refusal);
}

void AllowByRule(FilterProgram& filter, Rule rule, std::uint32_t self) {
    const std::uint32_t ownProcess[] = {self};
    switch (rule) {
        case Rule::Any: break;
        case Rule::Thread: {
            const ArgumentTest tests[] = {{ArgumentWord(0), threadFlags}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::OwnProcess: {
            const ArgumentTest tests[] = {{ArgumentWord(0), ownProcess}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::FileDescriptor: {
            const ArgumentTest tests[] = {{ArgumentWord(0), lastStandardDescriptor, true}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::Ioctl: {
            const ArgumentTest tests[] = {{ArgumentWord(0), lastStandardDescriptor, true}, {ArgumentWord(1), ioctlRequests}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::Fcntl: {
            const ArgumentTest tests[] = {{ArgumentWord(1), fcntlCommands}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::OwnThreadIdle: {
            const ArgumentTest tests[] = {{ArgumentWord(0), zero}, {ArgumentWord(1), idlePolicy}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::OwnThreadIo: {
            const ArgumentTest tests[] = {{ArgumentWord(0), ioprioWhoProcess}, {ArgumentWord(1), zero}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::Connected: {
            const ArgumentTest tests[] = {{ArgumentWord(4), zero}, {ArgumentWord(4, true), zero}, {ArgumentWord(5), zero}};
            AllowWhen(filter, tests);
            break;
        }
        case Rule::Rename: {
            const ArgumentTest tests[] = {{ArgumentWord(4), renameFlags}};
            AllowWhen(filter, tests);
            break;
        }
    }
}

// Allows the calls, sorted by number, and refuses every other: a few are compared in turn, more
// are split at the middle one by a JGE. A call allowed with some arguments only jumps to its
// checks, just behind the comparisons.
void Search(FilterProgram& filter, std::span<const AllowedCall> calls, std::uint32_t self) {
    constexpr std::size_t inTurn = 4;
    if (calls.size() <= inTurn) {
        std::array<std::size_t, inTurn> compared{};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            compared[i] = filter.Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(calls[i].number));
        }
        filter.Add(BPF_RET | BPF_K, refuse);
        const std::size_t allowed = filter.Add(BPF_RET | BPF_K, allow);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            filter.JumpTrue(compared[i], calls[i].rule == Rule::Any ? allowed : filter.length);
            AllowByRule(filter, calls[i].rule, self);
        }
        return;
    }
    const std::size_t middle = calls.size() / 2;
    const std::size_t split = filter.Add(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(calls[middle].number));
    Search(filter, calls.first(middle), self);
    filter.JumpTrue(split, filter.length);
    Search(filter, calls.subspan(middle), self);
}

// 0 when the filter is installed on every thread, or the error: E2BIG where it does not fit.
int FilterCalls() {
    FilterProgram filter;
    filter.Add(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, arch)));
    const std::size_t native = filter.Add(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture);
    const std::size_t foreign = filter.Add(BPF_RET | BPF_K, refuse);
    filter.JumpTrue(native, foreign + 1);
    filter.Add(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr)));
    // The allowed numbers, sorted, then searched in halves: the kernel runs the filter for every
    // call number when it loads it, so the time to load grows with the comparisons a call meets.
    std::array<AllowedCall, std::size(allowedCalls)> calls{};
    std::copy(std::begin(allowedCalls), std::end(allowedCalls), calls.begin());
    std::sort(calls.begin(), calls.end(), [](const AllowedCall& a, const AllowedCall& b) { return a.number < b.number; });
    Search(filter, calls, static_cast<std::uint32_t>(getpid()));
    if (filter.broken) return E2BIG;
    sock_fprog program{static_cast<unsigned short>(filter.length), filter.code.data()};
    // Every thread of the process.
    // (A thread that cannot take it is named by its id.)
    const long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
    if (installed == 0) return 0;
    return installed < 0 ? errno : EBUSY;
}

}  // namespace

Confinement ProbeConfinement() {
    Confinement probe;
    probe.landlockAbi = LandlockAbi();
    probe.filesConfined = probe.landlockAbi > 0;
    probe.everyThread = probe.landlockAbi >= everyThreadAbi;
    probe.othersScoped = probe.landlockAbi >= scopeAbi;
    probe.filterBuiltIn = filterBuiltIn;
    probe.callsFiltered = filterBuiltIn && FilterAvailable();
    probe.noNewPrivileges = true;
    return probe;
}

Confinement ConfineProcess(const ConfineRequest& request) {
    Confinement held;
    held.filterBuiltIn = filterBuiltIn;
    // What a copy of attributes reads from outside the allowed directories, read while it can be.
    LoadAttributeCopyRules();
    // First: Landlock and the filter need it of a process without CAP_SYS_ADMIN, and no program
    // started later could gain what the confinement takes away.
    held.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!held.noNewPrivileges) {
        held.shortfall = ConfineShortfall::NoNewPrivileges;
        held.error = errno;
        return held;
    }
    held.landlockAbi = std::min(LandlockAbi(), request.landlockAbiCap);
    if (held.landlockAbi > 0) {
        // A thread already there stays outside below ABI 8: the programs start none before.
        const bool alone = held.landlockAbi >= everyThreadAbi || ThreadCount() <= 1;
        const int error = RestrictFiles(request.directories, held.landlockAbi);
        held.filesConfined = error == 0;
        held.everyThread = held.filesConfined && alone;
        held.othersScoped = held.filesConfined && held.landlockAbi >= scopeAbi;
        if (error != 0) {
            held.shortfall = ConfineShortfall::Files;
            held.error = error;
        } else if (!alone) {
            held.shortfall = ConfineShortfall::Threads;
        }
    }
    if (filterBuiltIn && request.filterCalls && FilterAvailable()) {
        const int error = FilterCalls();
        held.callsFiltered = error == 0;
        if (error != 0 && held.shortfall == ConfineShortfall::None) {
            held.shortfall = ConfineShortfall::Filter;
            held.error = error;
        }
    }
    return held;
}
