// SPDX-License-Identifier: ISC
#include "platform/confine.h"

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Past what Debian 12's headers know: from ABI 8 the restriction can bind every thread of the
// process at once, like the filter's SECCOMP_FILTER_FLAG_TSYNC.
constexpr int everyThreadAbi = 8;
constexpr std::uint32_t restrictSelfEveryThread = 1U << 3;  // LANDLOCK_RESTRICT_SELF_TSYNC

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

class Descriptor {
public:
    explicit Descriptor(long opened) : fd(static_cast<int>(opened)) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// The rules on the held directories; nothing is restricted unless every rule could be made.
bool RestrictFiles(std::span<const int> directories, int abi) {
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = handledRights;
    Descriptor rules(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules.fd < 0) return false;
    for (int directory : directories) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rewriteRights;
        beneath.parent_fd = directory;
        if (syscall(SYS_landlock_add_rule, rules.fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) return false;
    }
    std::uint32_t flags = abi >= everyThreadAbi ? restrictSelfEveryThread : 0;
    return syscall(SYS_landlock_restrict_self, rules.fd, flags) == 0;
}

// The calls the programs make once they are confined, by group: those of traces of the whole test
// suite (tools/trace-calls), and those of paths the suite does not show, each group saying which.
// A call left out fails with ENOSYS: the C library then takes its older way (clone3 gives way to
// clone), and anything else ends as a file left as it was. A call this architecture does not
// have (the older calls of x86-64 that arm64 lacks) counts as -1 and is left out.
#define CALL(name) SYS_##name
#ifndef SYS_open
#define SYS_open (-1)
#endif
#ifndef SYS_pause
#define SYS_pause (-1)
#endif
#ifndef SYS_renameat
#define SYS_renameat (-1)
#endif
#ifndef SYS_poll
#define SYS_poll (-1)
#endif
constexpr long allowedCalls[] = {
    // The name walk, the rewrite and its checks, the attributes of the copy.
    CALL(openat), CALL(openat2), CALL(close), CALL(read), CALL(write), CALL(newfstatat),
    CALL(readlinkat), CALL(faccessat2), CALL(flock), CALL(fcntl), CALL(fsync),
    CALL(sync_file_range), CALL(linkat), CALL(unlinkat), CALL(renameat2), CALL(fchown),
    CALL(fchmod), CALL(fgetxattr), CALL(fsetxattr), CALL(flistxattr), CALL(geteuid),
    // The second read of a file whose times cannot tell a change, and the comparison of the copy
    // with the file before its bytes are written (lseek where a file system has no pread).
    CALL(pread64), CALL(lseek),
    // Not in the traces: the rename over the file where the file system cannot exchange names
    // (renameat) and the C library's access check with AT_EACCESS on a kernel without faccessat2.
    CALL(renameat), CALL(faccessat), CALL(getuid), CALL(getgid), CALL(getegid),
    CALL(getgroups),
    // Memory: the line buffer of each cycle, the C library's allocator and its per-thread arenas.
    CALL(brk), CALL(mmap), CALL(munmap), CALL(mprotect), CALL(madvise),
    // The worker thread (clone, below), its idle priority, the semaphore and the C++ library's locks.
    CALL(futex), CALL(set_robust_list), CALL(rseq), CALL(sched_setscheduler), CALL(ioprio_set),
    CALL(gettid), CALL(getpid),
    // The clock (clock_gettime and clock_getres where the vDSO does not answer), the pauses, a pause
    // resumed after a stop (Ctrl-Z, a tracer).
    CALL(clock_gettime), CALL(clock_getres), CALL(clock_nanosleep), CALL(restart_syscall),
    // The termination signals, the chain's thread and the ends: by signal (kill and tgkill, below),
    // RunTimeError and EndProgram. The signal thread's wait began before the confinement.
    CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(rt_sigreturn), CALL(rt_sigtimedwait),
    CALL(pause), CALL(exit), CALL(exit_group),
    // Not in the traces: the notify datagrams on the socket connected at the start, and the tone's
    // look for a speaker device (its ioctl, below).
    CALL(sendto), CALL(sendmsg), CALL(getdents64),
    // The daemon's look whether standard error takes a line without a wait.
    CALL(poll), CALL(ppoll),
};

// The ioctl requests made: the console tone, the inode flags of a file's directory, and those
// given to the copy.
constexpr unsigned long ioctlRequests[] = {KDMKTONE, FS_IOC_GETFLAGS, FS_IOC_SETFLAGS};

// The architecture of the calls allowed: a call made through another one (int 0x80 on x86-64) is
// refused like any call left out, as its numbers mean other calls.
#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_S390X;
#elif defined(__arm__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_ARM;
#else
#error "the architecture's AUDIT_ARCH value is needed for the system-call filter"
#endif

// The filter is a short BPF program of our own rather than libseccomp's: building one with the
// library took 0.67 ms at every start, half a 1 KB stamp on a tmpfs. Most of that is the kernel's,
// which runs a filter for every call number as it loads it: a filter that compares a call's
// number with the allowed ones in turn (some 70) took 0.43 ms to load, one that searches them in
// halves takes less (PERFORMANCE.md). The arguments of the four calls allowed only in part come
// first.
constexpr std::size_t filterCapacity = 256;

// The low 32 bits of a call's argument, where BPF loads a word.
constexpr std::uint32_t ArgumentLow(unsigned argument) {
    const std::uint32_t at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? at : at + 4;
}

struct FilterProgram {
    std::array<sock_filter, filterCapacity> code{};
    std::size_t length = 0;
    bool full = false;
    void Add(unsigned op, std::uint32_t value, std::uint8_t ifTrue = 0, std::uint8_t ifFalse = 0) {
        if (length == code.size()) {
            full = true;
            return;
        }
        code[length++] = sock_filter{static_cast<std::uint16_t>(op), ifTrue, ifFalse, value};
    }
};

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// A call allowed only when one argument's low word has the value (or, masked, the bits): the
// accumulator holds the call's number before and after the block when it is another call.
void AllowWhen(FilterProgram& filter, long call, unsigned argument, std::uint32_t value, bool bits) {
    filter.Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4);
    filter.Add(BPF_LD | BPF_W | BPF_ABS, ArgumentLow(argument));
    const unsigned test = bits ? BPF_JSET : BPF_JEQ;
    filter.Add(BPF_JMP | test | BPF_K, value, 0, 1);
    filter.Add(BPF_RET | BPF_K, allow);
    filter.Add(BPF_RET | BPF_K, refuse);
}

// Allows the sorted numbers, refuses every other: a few are compared in turn, more are split at
// the middle one by a JGE. Every jump stays within the part it is in, far below BPF's 255.
void Search(FilterProgram& filter, std::span<const std::uint32_t> numbers) {
    constexpr std::size_t inTurn = 4;
    if (numbers.size() <= inTurn) {
        const auto count = static_cast<std::uint8_t>(numbers.size());
        for (std::uint8_t i = 0; i < count; ++i) {
            filter.Add(BPF_JMP | BPF_JEQ | BPF_K, numbers[i], static_cast<std::uint8_t>(count - i), 0);
        }
        filter.Add(BPF_RET | BPF_K, refuse);
        filter.Add(BPF_RET | BPF_K, allow);
        return;
    }
    const std::size_t middle = numbers.size() / 2;
    const std::size_t split = filter.length;
    filter.Add(BPF_JMP | BPF_JGE | BPF_K, numbers[middle]);
    Search(filter, numbers.first(middle));
    if (!filter.full) filter.code[split].jt = static_cast<std::uint8_t>(filter.length - split - 1);
    Search(filter, numbers.subspan(middle));
}

bool FilterCalls() {
    FilterProgram filter;
    filter.Add(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, arch)));
    filter.Add(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0);
    filter.Add(BPF_RET | BPF_K, refuse);
    filter.Add(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr)));
    // Threads only (pthread_create): no new process is started.
    AllowWhen(filter, CALL(clone), 0, CLONE_THREAD, true);
    // Signals to the process itself only: the end by a termination signal sends it again, and an
    // abort raises SIGABRT.
    const auto self = static_cast<std::uint32_t>(getpid());
    AllowWhen(filter, CALL(kill), 0, self, false);
    AllowWhen(filter, CALL(tgkill), 0, self, false);
    constexpr auto requests = static_cast<std::uint8_t>(std::size(ioctlRequests));
    filter.Add(BPF_JMP | BPF_JEQ | BPF_K, CALL(ioctl), 0, requests + 3);
    filter.Add(BPF_LD | BPF_W | BPF_ABS, ArgumentLow(1));
    for (std::uint8_t i = 0; i < requests; ++i) {
        filter.Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(ioctlRequests[i]),
                   static_cast<std::uint8_t>(requests - i), 0);
    }
    filter.Add(BPF_RET | BPF_K, refuse);
    filter.Add(BPF_RET | BPF_K, allow);
    // The allowed numbers, sorted, then searched in halves: the kernel runs the filter for every
    // call number when it loads it, so the time to load grows with the comparisons a call meets.
    std::array<std::uint32_t, std::size(allowedCalls)> numbers{};
    std::size_t calls = 0;
    for (long call : allowedCalls) {
        if (call >= 0) numbers[calls++] = static_cast<std::uint32_t>(call);
    }
    std::sort(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(calls));
    Search(filter, std::span<const std::uint32_t>(numbers.data(), calls));
    if (filter.full) return false;
    sock_fprog program{static_cast<unsigned short>(filter.length), filter.code.data()};
    // Every thread, the signal thread started earlier included.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace

Confinement ProbeConfinement() {
    Confinement probe;
    probe.landlockAbi = LandlockAbi();
    probe.filesConfined = probe.landlockAbi > 0;
    probe.everyThread = probe.landlockAbi >= everyThreadAbi;
    probe.filterBuiltIn = filterBuiltIn;
    probe.callsFiltered = filterBuiltIn && FilterAvailable();
    probe.noNewPrivileges = true;
    return probe;
}

Confinement ConfineProcess(const ConfineRequest& request) {
    Confinement held;
    held.filterBuiltIn = filterBuiltIn;
    // First: Landlock and the filter need it of a process without CAP_SYS_ADMIN, and no program
    // started later could gain what the confinement takes away.
    held.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!held.noNewPrivileges) return held;
    held.landlockAbi = std::min(LandlockAbi(), request.landlockAbiCap);
    if (held.landlockAbi > 0) {
        held.filesConfined = RestrictFiles(request.directories, held.landlockAbi);
        held.everyThread = held.filesConfined && held.landlockAbi >= everyThreadAbi;
    }
    if (filterBuiltIn && request.filterCalls) held.callsFiltered = FilterCalls();
    return held;
}
