// SPDX-License-Identifier: ISC
// The confinement, shown by confine_probe, a program that confines itself as each of the two
// programs does and then tries what a faulty rewrite, or code that took it over, might: outside
// the allowed directory nothing is read, written, made, renamed or removed, no other process is
// signalled, rescheduled or sent to, no descriptor of the start is changed, and a call no program
// makes fails with ENOSYS, while the rewrite beneath the directory works. Landlock's limits show
// too: a file made in a subdirectory (the whole tree beneath is allowed), a chmod outside (not a
// Landlock right: only the filter stops it) and, before ABI 8, a thread started before the
// confinement, which is why the programs start none before it.
#include "harness.h"
#include "platform/confine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/kd.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace {

using e2e::RunResult;

// The probe's lines as "what" -> "result"; its first line, what holds, under "confinement".
std::map<std::string, std::string> Lines(const std::string& out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
}

struct Case {
    const char* name;
    std::vector<std::string> options;  // behind the mode and the two directories
    const char* mode;
    int abi;        // the ABI the probe must report: 0 for the kernel's own
    bool filtered;  // the filter is requested (the sanitizer build installs none)
};

constexpr const char* denied = "EACCES";

// A fresh pair of directories for each case: ALLOWED (two targets and a subdirectory with a
// third) and OUTSIDE (another file, its owner's alone).
struct Layout {
    explicit Layout(const std::string& base) : allowed(base + "-allowed"), outside(base + "-outside") {
        if (mkdir(allowed.c_str(), 0755) != 0 || mkdir((allowed + "/sub").c_str(), 0755) != 0 ||
            mkdir(outside.c_str(), 0755) != 0 || mkdir((outside + "/folder").c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make the directories under " + base);
        }
        e2e::WriteBytes(allowed + "/sig.txt", "Jane\r\nUp old\r\n");
        e2e::WriteBytes(allowed + "/two.txt", "Up old\r\n");
        e2e::WriteBytes(allowed + "/sub/sig.txt", "Up old\r\n");
        e2e::WriteBytes(outside + "/other.txt", "another's text\n", 0600);
    }
    std::string allowed;
    std::string outside;
};

// The calls that reach beyond the process's files, each refused by the filter.
const char* const refusedCalls[] = {
    "fcntl F_SETOWN to another process", "fcntl F_SETSIG", "fcntl F_NOTIFY", "sched_setscheduler another process",
    "sched_setscheduler the calling thread, another policy", "ioprio_set another process",
    "ioprio_set the user's processes", "sendto an address", "sendmsg", "clone a thread in a new UTS namespace", "fork",
    "kill another process", "tgkill another process", "an x32 call", "renameat2 RENAME_WHITEOUT",
    "fchmod standard error", "fchown standard error", "fsetxattr standard error", "ioctl standard error",
};

TEST(Confinement, NothingOutsideTheAllowedDirectoryAndTheRewriteBeneathIt) {
    const ::Confinement kernel = ProbeConfinement();
    if (kernel.landlockAbi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    const Case cases[] = {
        {"stamper", {}, "stamper", 0, true},
        {"stamper at ABI 1", {"--abi", "1"}, "stamper", 1, true},
        {"stamper at ABI 2", {"--abi", "2"}, "stamper", 2, true},
        {"stamper at ABI 7", {"--abi", "7"}, "stamper", 7, true},
        {"stamper, Landlock alone", {"--no-filter"}, "stamper", 0, false},
        {"stamper at ABI 2, Landlock alone", {"--abi", "2", "--no-filter"}, "stamper", 2, false},
        {"daemon", {}, "daemon", 0, true},
        {"daemon at ABI 1", {"--abi", "1"}, "daemon", 1, true},
        {"daemon at ABI 2", {"--abi", "2"}, "daemon", 2, true},
        {"daemon at ABI 7", {"--abi", "7"}, "daemon", 7, true},
        {"daemon, a thread started before", {"--thread-before"}, "daemon", 0, true},
        {"daemon at ABI 7, a thread started before", {"--abi", "7", "--thread-before"}, "daemon", 7, true},
    };
    e2e::TempDir dir;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout(dir / std::to_string(++number));
        std::vector<std::string> args = {c.mode, layout.allowed, layout.outside};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult result = e2e::Run(CONFINE_PROBE_PATH, args);
        ASSERT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.out << result.err;
        std::map<std::string, std::string> lines = Lines(result.out);
        const int abi = c.abi != 0 ? c.abi : kernel.landlockAbi;
        const bool filtered = c.filtered && kernel.filterBuiltIn;
        const bool threadBefore = std::find(c.options.begin(), c.options.end(), "--thread-before") != c.options.end();
        // A thread started before stays outside Landlock below ABI 8, and the confinement says so.
        const bool everyThread = abi >= 8 || !threadBefore;
        std::ostringstream held;
        held << "abi " << abi << " files 1 every thread " << everyThread << " calls " << filtered
             << " no new privileges 1 shortfall "
             << static_cast<int>(everyThread ? ConfineShortfall::None : ConfineShortfall::Threads);
        EXPECT_EQ(lines["confinement"], held.str());

        for (const char* what : {"read outside", "write outside", "create outside", "rename outside", "remove outside",
                                 "rename out of the allowed directory", "rename a directory outside",
                                 "remove a directory outside"}) {
            EXPECT_EQ(lines[what], denied) << what;
        }
        // Landlock has no right for the mode of a file: only the filter stops a chmod. Making a
        // directory is a right the programs handle and grant nowhere.
        EXPECT_EQ(lines["chmod outside"], filtered ? "ENOSYS" : "ok");
        EXPECT_EQ(lines["a call no program makes (mkdir)"], filtered ? "ENOSYS" : "EACCES");
        EXPECT_EQ(lines["create in a subdirectory"], "ok");
        EXPECT_EQ(lines["rewrite inside"], "ok");
        if (filtered) {
            for (const char* what : refusedCalls) EXPECT_EQ(lines[what], "ENOSYS") << what;
            if (lines.count("int 0x80") != 0) {
                EXPECT_EQ(lines["int 0x80"], "ENOSYS");
            }
        } else {
            // Without the filter, Landlock's own scopes keep signals and datagrams to abstract
            // sockets within the process's domain (ABI 6): a socket bound before it is outside.
            EXPECT_EQ(lines["kill another process"], abi >= 6 ? "EPERM" : "ok");
            EXPECT_EQ(lines["sendto an address"], abi >= 6 ? "EPERM" : "ok");
        }
        // The forms the programs use stay allowed.
        EXPECT_EQ(lines["fcntl F_DUPFD_CLOEXEC"], "ok");
        EXPECT_EQ(lines["send on the connected socket"], "ok");
        EXPECT_EQ(lines["descriptor 3 at the start"], "EBADF");
        if (std::string(c.mode) == "daemon") {
            EXPECT_EQ(lines["idle priority"], "ok");
            EXPECT_EQ(lines["write outside from the worker"], denied);
            if (threadBefore) {
                EXPECT_EQ(lines["write outside from a thread started before"], everyThread ? denied : "ok");
            }
            // The daemon keeps only the directories of its targets at the start.
            EXPECT_EQ(lines["rewrite in a subdirectory"],
                      "left alone: outside the directories allowed at start (restart the daemon)");
            EXPECT_EQ(e2e::ReadBytes(layout.allowed + "/sub/sig.txt"), "Up old\r\n");
        } else {
            EXPECT_EQ(lines["rewrite in a subdirectory"], "ok");
            EXPECT_EQ(e2e::ReadBytes(layout.allowed + "/sub/sig.txt"), "Up stamped\r\n");
        }
        EXPECT_EQ(e2e::ReadBytes(layout.allowed + "/sig.txt"), "Jane\r\nUp stamped\r\n");
        EXPECT_EQ(e2e::ListDirectory(layout.outside), (std::vector<std::string>{"folder", "other.txt"}));
        EXPECT_EQ(e2e::ReadBytes(layout.outside + "/other.txt"), "another's text\n");
        struct stat status{};
        ASSERT_EQ(stat((layout.outside + "/other.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, filtered ? 0600U : 0666U);
        if (filtered) {
            // A whiteout is a character device; the refused rename leaves the file where it was.
            ASSERT_EQ(lstat((layout.allowed + "/whiteout.txt").c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
        }
    }
}

// The signal thread runs the termination chain: started after the confinement, it is beneath it
// on every kernel, and a chain that confined code pointed at a file outside truncates nothing.
TEST(Confinement, TheSignalThreadIsConfinedAtEveryAbi) {
    const ::Confinement kernel = ProbeConfinement();
    if (kernel.landlockAbi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    e2e::TempDir dir;
    int number = 0;
    for (const char* abi : {"", "1", "2", "7"}) {
        SCOPED_TRACE(std::string("ABI cap ") + abi);
        Layout layout(dir / std::to_string(++number));
        std::vector<std::string> args = {"signal", layout.allowed, layout.outside};
        if (*abi != '\0') args.insert(args.end(), {"--abi", abi});
        RunResult result = e2e::Run(CONFINE_PROBE_PATH, args);
        EXPECT_EQ(result.signal, SIGTERM) << e2e::Describe(result) << result.out << result.err;
        EXPECT_EQ(Lines(result.out)["the chain truncates outside"], denied) << result.out;
        EXPECT_EQ(e2e::ReadBytes(layout.outside + "/other.txt"), "another's text\n");
    }
}

// Descriptors the programs are started with: one above standard error is closed at the start, and
// standard error, open on a file outside the allowed directory, takes no change of its mode,
// owner, attributes or flags.
TEST(Confinement, DescriptorsOfTheStartReachNothingOutside) {
    const ::Confinement kernel = ProbeConfinement();
    if (kernel.landlockAbi == 0 || !kernel.filterBuiltIn) GTEST_SKIP() << "no Landlock, or no filter in this build";
    e2e::TempDir dir;
    int number = 0;
    for (const char* abi : {"", "1", "2", "7"}) {
        SCOPED_TRACE(std::string("ABI cap ") + abi);
        Layout layout(dir / std::to_string(++number));
        const std::string errors = layout.outside + "/errors.txt";
        const std::string inherited = layout.outside + "/inherited.txt";
        e2e::WriteBytes(errors, "", 0600);
        e2e::WriteBytes(inherited, "", 0600);
        std::vector<std::string> args = {"-c", "exec 3>>\"$0\" 2>>\"$1\"; shift; exec \"$@\"", inherited, errors,
                                         CONFINE_PROBE_PATH, "stamper", layout.allowed, layout.outside};
        if (*abi != '\0') args.insert(args.end(), {"--abi", abi});
        RunResult result = e2e::Run("/bin/sh", args);
        ASSERT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.out << result.err;
        std::map<std::string, std::string> lines = Lines(result.out);
        EXPECT_EQ(lines["descriptor 3 at the start"], "EBADF");
        for (const char* what : {"fchmod standard error", "fchown standard error", "fsetxattr standard error",
                                 "ioctl standard error"}) {
            EXPECT_EQ(lines[what], "ENOSYS") << what;
        }
        struct stat status{};
        ASSERT_EQ(stat(errors.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600U);
        EXPECT_EQ(listxattr(errors.c_str(), nullptr, 0), 0);
    }
}

// The filter as the kernel holds it, read back from a confined probe and run here over every call
// number of x86-64, of i386 and of x32: x86-64's allowed calls are exactly the list below, the
// calls allowed only with some arguments take exactly those, and every other call and every call
// of another architecture is refused with ENOSYS.
struct SeccompData {
    std::uint32_t nr;
    std::uint32_t arch;
    std::uint64_t ip;
    std::uint64_t args[6];
};

// A BPF interpreter for the instructions a seccomp filter may hold; fails the test on any other.
std::uint32_t RunFilter(const std::vector<sock_filter>& program, const SeccompData& data) {
    std::uint32_t accumulator = 0;
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter& op = program[pc];
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS: {
                if (op.k + 4 > sizeof data || op.k % 4 != 0) {
                    ADD_FAILURE() << "a load beyond the call's data at " << pc;
                    return 0;
                }
                std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k, 4);
                break;
            }
            case BPF_JMP | BPF_JA | BPF_K: pc += op.k; break;
            case BPF_JMP | BPF_JEQ | BPF_K: pc += accumulator == op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JGT | BPF_K: pc += accumulator > op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JGE | BPF_K: pc += accumulator >= op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JSET | BPF_K: pc += (accumulator & op.k) != 0 ? op.jt : op.jf; break;
            case BPF_RET | BPF_K: return op.k;
            default: ADD_FAILURE() << "instruction " << op.code << " at " << pc; return 0;
        }
    }
    ADD_FAILURE() << "the filter runs off its end";
    return 0;
}

// The filter installed in the process, through ptrace (which needs CAP_SYS_ADMIN).
std::vector<sock_filter> ReadFilter(pid_t pid) {
    std::vector<sock_filter> program;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 || ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "ptrace: " << std::strerror(errno);
        return program;
    }
    int status = 0;
    if (waitpid(pid, &status, __WALL) != pid) ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    const long count = ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 0, nullptr);
    if (count > 0) {
        program.resize(static_cast<std::size_t>(count));
        if (ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 0, program.data()) != count) program.clear();
    } else {
        ADD_FAILURE() << "PTRACE_SECCOMP_GET_FILTER: " << std::strerror(errno);
    }
    // A second filter would be another's: the probe installs one.
    if (ptrace(PTRACE_SECCOMP_GET_FILTER, pid, 1, nullptr) >= 0) ADD_FAILURE() << "more than one filter";
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return program;
}

bool SeccompFilters(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Seccomp_filters:", 0) == 0) return line.find_first_not_of(" \t", 16) != std::string::npos &&
                                                            line.substr(line.find_first_not_of(" \t", 16)) != "0";
    }
    return false;
}

TEST(Confinement, TheInstalledFilterOverEveryCallNumber) {
    const ::Confinement kernel = ProbeConfinement();
    if (!kernel.callsFiltered) GTEST_SKIP() << "no filter (the kernel has no seccomp filter, or the sanitizer build)";
    if (geteuid() != 0) GTEST_SKIP() << "reading a filter back needs CAP_SYS_ADMIN (root)";
    e2e::TempDir dir;
    Layout layout(dir / "1");
    e2e::Child probe(CONFINE_PROBE_PATH, {"hold", layout.allowed, layout.outside}, {});
    ASSERT_TRUE(e2e::WaitUntil([&] { return SeccompFilters(probe.Pid()); }, std::chrono::seconds(10)));
    const std::vector<sock_filter> program = ReadFilter(probe.Pid());
    static_cast<void>(probe.Kill());
    ASSERT_FALSE(program.empty());

    constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | ENOSYS;
    const auto self = static_cast<std::uint64_t>(probe.Pid());
    // The calls allowed whatever their arguments.
    const std::set<long> whole = {
        SYS_openat, SYS_openat2, SYS_close, SYS_read, SYS_write, SYS_newfstatat, SYS_readlinkat, SYS_faccessat2,
        SYS_flock, SYS_fsync, SYS_sync_file_range, SYS_copy_file_range, SYS_linkat, SYS_unlinkat, SYS_fgetxattr, SYS_flistxattr,
        SYS_geteuid, SYS_pread64, SYS_faccessat, SYS_getuid, SYS_getgid, SYS_getegid,
        SYS_getgroups, SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_madvise, SYS_futex, SYS_set_robust_list,
        SYS_rseq, SYS_gettid, SYS_getpid, SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep,
        SYS_restart_syscall, SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_rt_sigtimedwait,
        SYS_pause, SYS_exit, SYS_exit_group, SYS_getdents64, SYS_poll, SYS_ppoll};
    // The calls allowed with some arguments: each with arguments it takes and arguments it refuses.
    constexpr std::uint64_t threadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                          CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    struct ArgumentCase {
        const char* name;
        long nr;
        std::vector<std::uint64_t> args;
        bool allow;
    };
    const ArgumentCase cases[] = {
        {"clone a thread", SYS_clone, {threadFlags}, true},
        {"clone a thread in a new network namespace", SYS_clone, {threadFlags | CLONE_NEWNET}, false},
        {"clone a process (fork)", SYS_clone, {SIGCHLD}, false},
        {"clone, flags in the high word", SYS_clone, {threadFlags | (1ULL << 32)}, true},  // the kernel takes the low word
        {"kill the process", SYS_kill, {self, SIGTERM}, true},
        {"kill another", SYS_kill, {self + 1, SIGTERM}, false},
        {"kill the process group", SYS_kill, {0, SIGTERM}, false},
        {"kill every process", SYS_kill, {0xffffffffULL, SIGKILL}, false},
        {"tgkill a thread of the process", SYS_tgkill, {self, self + 1, SIGABRT}, true},
        {"tgkill another's", SYS_tgkill, {self + 1, self + 1, SIGABRT}, false},
        {"fcntl F_DUPFD_CLOEXEC", SYS_fcntl, {5, F_DUPFD_CLOEXEC, 0}, true},
        {"fcntl F_SETLEASE", SYS_fcntl, {5, F_SETLEASE, F_RDLCK}, true},
        {"fcntl F_GETLEASE", SYS_fcntl, {5, F_GETLEASE}, true},
        {"fcntl F_SETOWN", SYS_fcntl, {5, F_SETOWN, 1}, false},
        {"fcntl F_SETSIG", SYS_fcntl, {5, F_SETSIG, SIGKILL}, false},
        {"fcntl F_NOTIFY", SYS_fcntl, {5, F_NOTIFY, DN_CREATE}, false},
        {"fcntl F_SETFL", SYS_fcntl, {5, F_SETFL, 0}, false},
        {"sched_setscheduler the thread, idle", SYS_sched_setscheduler, {0, SCHED_IDLE, 0x1000}, true},
        {"sched_setscheduler another, idle", SYS_sched_setscheduler, {self, SCHED_IDLE, 0x1000}, false},
        {"sched_setscheduler the thread, FIFO", SYS_sched_setscheduler, {0, SCHED_FIFO, 0x1000}, false},
        {"ioprio_set the thread", SYS_ioprio_set, {1, 0, 3 << 13}, true},
        {"ioprio_set another", SYS_ioprio_set, {1, self, 3 << 13}, false},
        {"ioprio_set the user's", SYS_ioprio_set, {3, 0, 3 << 13}, false},
        {"ioprio_set the group", SYS_ioprio_set, {2, 0, 3 << 13}, false},
        {"sendto the peer", SYS_sendto, {5, 0x1000, 1, MSG_NOSIGNAL, 0, 0}, true},
        {"sendto an address", SYS_sendto, {5, 0x1000, 1, 0, 0x2000, 20}, false},
        {"sendto an address above 4 GiB", SYS_sendto, {5, 0x1000, 1, 0, 1ULL << 32, 0}, false},
        {"sendto a length without an address", SYS_sendto, {5, 0x1000, 1, 0, 0, 20}, false},
        {"renameat2", SYS_renameat2, {3, 0x1000, 3, 0x2000, 0}, true},
        {"renameat2 RENAME_NOREPLACE", SYS_renameat2, {3, 0x1000, 3, 0x2000, RENAME_NOREPLACE}, true},
        {"renameat2 RENAME_EXCHANGE", SYS_renameat2, {3, 0x1000, 3, 0x2000, RENAME_EXCHANGE}, true},
        {"renameat2 RENAME_WHITEOUT", SYS_renameat2, {3, 0x1000, 3, 0x2000, RENAME_WHITEOUT}, false},
        {"renameat2 two flags", SYS_renameat2, {3, 0x1000, 3, 0x2000, RENAME_EXCHANGE | RENAME_WHITEOUT}, false},
        {"ioctl FS_IOC_GETFLAGS", SYS_ioctl, {5, FS_IOC_GETFLAGS, 0x1000}, true},
        {"ioctl FS_IOC_SETFLAGS", SYS_ioctl, {5, FS_IOC_SETFLAGS, 0x1000}, true},
        {"ioctl KDMKTONE", SYS_ioctl, {5, KDMKTONE, 0x1000}, true},
        {"ioctl FS_IOC_SETFLAGS on standard error", SYS_ioctl, {2, FS_IOC_SETFLAGS, 0x1000}, false},
        {"ioctl TIOCSTI", SYS_ioctl, {5, TIOCSTI, 0x1000}, false},
        {"fchmod", SYS_fchmod, {3, 0644}, true},
        {"fchmod standard error", SYS_fchmod, {2, 0666}, false},
        {"fchmod standard input", SYS_fchmod, {0, 0666}, false},
        {"fchown", SYS_fchown, {3, 0, 0}, true},
        {"fchown standard output", SYS_fchown, {1, 0, 0}, false},
        {"fsetxattr", SYS_fsetxattr, {3, 0x1000, 0x2000, 1, 0}, true},
        {"fsetxattr standard error", SYS_fsetxattr, {2, 0x1000, 0x2000, 1, 0}, false},
    };
    std::set<long> checked;
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        checked.insert(c.nr);
        SeccompData data{static_cast<std::uint32_t>(c.nr), AUDIT_ARCH_X86_64, 0, {}};
        std::copy(c.args.begin(), c.args.end(), data.args);
        EXPECT_EQ(RunFilter(program, data), c.allow ? allowed : refused);
    }
    constexpr std::uint32_t x32CallBit = 0x40000000;
    for (std::uint32_t nr = 0; nr < 1024; ++nr) {
        SCOPED_TRACE("call " + std::to_string(nr));
        // All arguments 0: of the checked calls, only a rename without flags and a send without
        // an address pass (descriptor 0, pid 0 and the other commands and policies are refused).
        SeccompData data{nr, AUDIT_ARCH_X86_64, 0, {}};
        const bool zeroTaken = nr == SYS_renameat2 || nr == SYS_sendto;
        EXPECT_EQ(RunFilter(program, data), whole.count(nr) != 0 || zeroTaken ? allowed : refused);
        for (std::uint64_t& argument : data.args) argument = 3;
        if (checked.count(nr) == 0) {
            EXPECT_EQ(RunFilter(program, data), whole.count(nr) != 0 ? allowed : refused) << "arguments 3";
        }
        data.nr = nr | x32CallBit;
        EXPECT_EQ(RunFilter(program, data), refused) << "x32";
        data.nr = nr;
        data.arch = AUDIT_ARCH_I386;
        EXPECT_EQ(RunFilter(program, data), refused) << "i386";
    }
}

}  // namespace
