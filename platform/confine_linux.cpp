// SPDX-License-Identifier: ISC
#include "platform/confine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/kd.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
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
// clone), and anything else ends as a file left as it was.
constexpr int allowedCalls[] = {
    // The name walk, the rewrite and its checks, the attributes of the copy.
    SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(close), SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(newfstatat),
    SCMP_SYS(readlinkat), SCMP_SYS(faccessat2), SCMP_SYS(flock), SCMP_SYS(fcntl), SCMP_SYS(fsync),
    SCMP_SYS(sync_file_range), SCMP_SYS(linkat), SCMP_SYS(unlinkat), SCMP_SYS(renameat2), SCMP_SYS(fchown),
    SCMP_SYS(fchmod), SCMP_SYS(fgetxattr), SCMP_SYS(fsetxattr), SCMP_SYS(flistxattr), SCMP_SYS(geteuid),
    // The second read of a file whose times cannot tell a change, and the comparison of the copy
    // with the file before its bytes are written (lseek where a file system has no pread).
    SCMP_SYS(pread64), SCMP_SYS(lseek),
    // Not in the traces: the rename over the file where the file system cannot exchange names
    // (renameat), the second read of a file whose times are too coarse to tell a change (pread64),
    // and the C library's access check with AT_EACCESS on a kernel without faccessat2.
    SCMP_SYS(renameat), SCMP_SYS(pread64), SCMP_SYS(faccessat), SCMP_SYS(getuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
    SCMP_SYS(getgroups),
    // Memory: the line buffer of each cycle, the C library's allocator and its per-thread arenas.
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    // The worker thread (clone, below), its idle priority, the semaphore and the C++ library's locks.
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_setscheduler), SCMP_SYS(ioprio_set),
    SCMP_SYS(gettid), SCMP_SYS(getpid),
    // The clock (clock_gettime and clock_getres where the vDSO does not answer), the pauses, a pause
    // resumed after a stop (Ctrl-Z, a tracer), and the timer of the lock wait.
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(restart_syscall),
    SCMP_SYS(timer_create), SCMP_SYS(timer_settime), SCMP_SYS(timer_delete),
    // The termination signals, the chain's thread and the ends: by signal (kill and tgkill, below),
    // RunTimeError and EndProgram. The signal thread's wait began before the confinement.
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigtimedwait),
    SCMP_SYS(pause), SCMP_SYS(exit), SCMP_SYS(exit_group),
    // Not in the traces: the notify datagrams on the socket connected at the start, and the tone's
    // look for a speaker device (its ioctl, below).
    SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(getdents64),
    // The daemon's look whether standard error takes a line without a wait.
    SCMP_SYS(poll), SCMP_SYS(ppoll),
};

// The ioctl requests made: the console tone, the inode flags of a file's directory, and those
// given to the copy.
constexpr unsigned long ioctlRequests[] = {KDMKTONE, FS_IOC_GETFLAGS, FS_IOC_SETFLAGS};

class Filter {
public:
    Filter() : context(seccomp_init(SCMP_ACT_ERRNO(ENOSYS))) {}
    ~Filter() {
        if (context != nullptr) seccomp_release(context);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    scmp_filter_ctx context;
};

// A call unknown to the running architecture's table resolves to a negative number and is skipped.
bool Allow(scmp_filter_ctx context, int call, unsigned count = 0, const scmp_arg_cmp* comparisons = nullptr) {
    if (call < 0) return true;
    return seccomp_rule_add_array(context, SCMP_ACT_ALLOW, call, count, comparisons) == 0;
}

// One comparison of a call's argument, built field by field: libseccomp's SCMP_A*_64 macros are C
// compound literals, which a C++ compiler warns of.
scmp_arg_cmp Compare(unsigned argument, scmp_compare op, scmp_datum_t first, scmp_datum_t second = 0) {
    scmp_arg_cmp comparison{};
    comparison.arg = argument;
    comparison.op = op;
    comparison.datum_a = first;
    comparison.datum_b = second;
    return comparison;
}

bool FilterCalls() {
    Filter filter;
    scmp_filter_ctx context = filter.context;
    if (context == nullptr) return false;
    // Every thread, the signal thread started earlier included; a call of another architecture
    // (an int 0x80 on x86-64) fails like any other call left out instead of killing the process.
    if (seccomp_attr_set(context, SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;
    if (seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) != 0) return false;
    for (int call : allowedCalls) {
        if (!Allow(context, call)) return false;
    }
    // Threads only (pthread_create): no new process is started.
    const scmp_arg_cmp thread = Compare(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
    if (!Allow(context, SCMP_SYS(clone), 1, &thread)) return false;
    // Signals to the process itself only: the end by a termination signal sends it again, and an
    // abort raises SIGABRT.
    const scmp_arg_cmp self = Compare(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()));
    if (!Allow(context, SCMP_SYS(kill), 1, &self) || !Allow(context, SCMP_SYS(tgkill), 1, &self)) return false;
    for (unsigned long request : ioctlRequests) {
        const scmp_arg_cmp which = Compare(1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFU, request);
        if (!Allow(context, SCMP_SYS(ioctl), 1, &which)) return false;
    }
    return seccomp_load(context) == 0;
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
