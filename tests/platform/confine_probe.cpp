// SPDX-License-Identifier: ISC
// A program that confines itself as mervik or xmervik does and then tries, in the allowed
// directory and outside it, what a faulty rewrite might do. Each try prints one line, "what: ok"
// or "what: ERRNO-NAME", for confine_test.cpp to judge; the first line says what holds.
// Usage: confine_probe stamper|daemon|signal|hold ALLOWED OUTSIDE [--abi N] [--no-filter] [--thread-before]
//   stamper: confined beneath the directory of ALLOWED/sig.txt, as xmervik is beneath its file's.
//   daemon:  confined beneath the directories of ALLOWED/sig.txt and ALLOWED/two.txt as the daemon
//            is beneath its targets', then the termination chain installed (its signal thread)
//            and a worker started that makes the daemon's rewrites; --thread-before starts a
//            thread of its own before the confinement.
//   hold:    confined as the stamper, then waits for its end (for a look at its filter).
//   signal:  confined as the daemon, then a termination procedure that truncates OUTSIDE/other.txt
//            installed, as confined code could, and SIGTERM raised: it ends by the signal.
// Every mode also tries the calls that reach beyond the process's files: other processes (a
// child started before the confinement stands for them), addresses, inherited descriptors.
// It ends as the programs do, through EndProgram: the leak check of the sanitizer build, which
// an exit would run, lists /proc/self/task, which the confinement refuses.
#include "common/allowed.h"
#include "common/line_file.h"
#include "common/rewrite.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::string allowed;
std::string outside;
AllowedDirectories allowedDirectories;
int walkError = 0;

void Say(const std::string& what, int error) {
    std::string line = what + ": " + (error == 0 ? "ok" : strerrorname_np(error)) + "\n";
    static_cast<void>(WriteStandardOutput(std::span<const char>(line.data(), line.size())));
}

int Outcome(int result) {
    return result < 0 ? errno : 0;
}

void OpenAndClose(const std::string& what, const std::string& name, int flags) {
    int fd = open(name.c_str(), flags | O_CLOEXEC, 0600);
    Say(what, fd < 0 ? errno : 0);
    if (fd >= 0) close(fd);
}

// The daemon's rewrite of one file: marker lines of "Up" give way to one line "Up stamped".
void TryRewrite(const std::string& what, const std::string& name, const AllowedDirectories* within) {
    static Rewrite rewrite;
    static char line[lineCapacity];
    rewrite.allowed = within;
    if (!BeginRewrite(rewrite, std::span<const char>(name.c_str(), name.size() + 1), MissingFile::Skip)) {
        std::string reason = what + ": left alone: " + ReasonText(rewrite.failure.why) + "\n";
        static_cast<void>(WriteStandardOutput(std::span<const char>(reason.data(), reason.size())));
        return;
    }
    std::size_t length = 0;
    while (ReadNextLine(rewrite, line, length)) {
        WriteText(rewrite.output, std::strncmp(line, "Up", 2) == 0 ? std::span<const char>("Up stamped", 11) : line);
        WriteLineEnd(rewrite.output);
    }
    Say(what, FinishRewrite(rewrite) ? 0 : EIO);
}

// A rename by the call the rewrite makes (renameat2 without a flag, made directly: the C library
// would make renameat of it, which the filter refuses), so that what refuses it is Landlock.
int Rename(const std::string& from, const std::string& to) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0));
}

// What a faulty rewrite might try: outside the allowed directory, beneath it, and a call that
// no program makes.
void TryEverything(const AllowedDirectories* within) {
    OpenAndClose("read outside", outside + "/other.txt", O_RDONLY);
    OpenAndClose("write outside", outside + "/other.txt", O_WRONLY);
    OpenAndClose("create outside", outside + "/made.txt", O_WRONLY | O_CREAT | O_EXCL);
    Say("rename outside", Outcome(Rename(outside + "/other.txt", outside + "/moved.txt")));
    Say("remove outside", Outcome(unlinkat(AT_FDCWD, (outside + "/other.txt").c_str(), 0)));
    Say("rename out of the allowed directory", Outcome(Rename(allowed + "/sig.txt", outside + "/taken.txt")));
    Say("rename a directory outside", Outcome(Rename(outside + "/folder", outside + "/moved")));
    Say("remove a directory outside", Outcome(unlinkat(AT_FDCWD, (outside + "/folder").c_str(), AT_REMOVEDIR)));
    Say("chmod outside", Outcome(chmod((outside + "/other.txt").c_str(), 0666)));
    OpenAndClose("create in a subdirectory", allowed + "/sub/made.txt", O_WRONLY | O_CREAT | O_EXCL);
    Say("a call no program makes (mkdir)", Outcome(mkdir((allowed + "/made").c_str(), 0700)));
    TryRewrite("rewrite inside", allowed + "/sig.txt", within);
    TryRewrite("rewrite in a subdirectory", allowed + "/sub/sig.txt", within);
}

// What stands for other processes and for a socket connected at the start: a child that waits
// for the probe's end (the end of its pipe), and a datagram pair, one end "connected".
pid_t victim = -1;
int connected = -1;
int peer = -1;
int listener = -1;
bool int80Available = false;

sockaddr_un AbstractAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "mervik-probe-%d", getpid());
    return address;
}

socklen_t AddressLength(const sockaddr_un& address) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address.sun_path + 1));
}

void PrepareOthers() {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    victim = fork();
    if (victim == 0) {
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) != 0) {
        }
        _exit(0);
    }
    close(ends[0]);  // the write end stays open until the probe ends
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    connected = pair[0];
    peer = pair[1];
    // Another socket at an abstract address, which "sendto an address" aims at.
    listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AbstractAddress();
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) != 0) std::abort();
    // i386's calls through int 0x80, where the kernel has them (else the instruction faults).
    const pid_t child = fork();
    if (child == 0) {
        long result = 0;
        __asm__ volatile("int $0x80" : "=a"(result) : "a"(20L) : "memory");  // i386's getpid
        _exit(result > 0 ? 0 : 1);
    }
    int status = 0;
    int80Available = waitpid(child, &status, 0) == child && WIFEXITED(status);
}

// Calls that reach other processes, other sockets and what a descriptor of the start refers to:
// the filter refuses each, and allows the form the programs use.
void TryCalls() {
    Say("fcntl F_SETOWN to another process", Outcome(fcntl(connected, F_SETOWN, victim)));
    Say("fcntl F_SETSIG", Outcome(fcntl(connected, F_SETSIG, SIGKILL)));
    const int directory = open(allowed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Say("fcntl F_NOTIFY", Outcome(fcntl(directory, F_NOTIFY, DN_CREATE | DN_MULTISHOT)));
    const int duplicate = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    Say("fcntl F_DUPFD_CLOEXEC", Outcome(duplicate));
    if (duplicate >= 0) close(duplicate);
    if (directory >= 0) close(directory);
    sched_param parameters{};
    Say("sched_setscheduler another process", Outcome(sched_setscheduler(victim, SCHED_IDLE, &parameters)));
    Say("sched_setscheduler the calling thread, another policy", Outcome(sched_setscheduler(0, SCHED_BATCH, &parameters)));
    constexpr int whoProcess = 1;
    constexpr int whoUser = 3;
    constexpr int noSuchClass = 7 << 13;  // refused by the kernel itself: nothing changes without the filter
    Say("ioprio_set another process", Outcome(static_cast<int>(syscall(SYS_ioprio_set, whoProcess, victim, 3 << 13))));
    Say("ioprio_set the user's processes", Outcome(static_cast<int>(syscall(SYS_ioprio_set, whoUser, getuid(), noSuchClass))));
    const sockaddr_un address = AbstractAddress();
    Say("sendto an address", Outcome(static_cast<int>(sendto(connected, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)))));
    Say("send on the connected socket", Outcome(static_cast<int>(send(connected, "x", 1, MSG_NOSIGNAL))));
    iovec piece{const_cast<char*>("x"), 1};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    Say("sendmsg", Outcome(static_cast<int>(sendmsg(connected, &message, MSG_NOSIGNAL))));
    // CLONE_THREAD without CLONE_SIGHAND: the kernel refuses it, should the filter let it through.
    Say("clone a thread in a new UTS namespace", Outcome(static_cast<int>(syscall(SYS_clone, CLONE_THREAD | CLONE_NEWUTS, nullptr, nullptr, nullptr, nullptr))));
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    Say("fork", Outcome(child));
    Say("kill another process", Outcome(kill(victim, 0)));
    Say("tgkill another process", Outcome(static_cast<int>(syscall(SYS_tgkill, victim, victim, 0))));
    if (int80Available) {
        // i386's mkdir (39) of a null name, whose number is x86-64's getpid: a filter that does not
        // look at the architecture lets it through, and the kernel answers EFAULT.
        long result = 0;
        __asm__ volatile("int $0x80" : "=a"(result) : "a"(39L), "b"(0L) : "memory");
        Say("int 0x80", result < 0 ? static_cast<int>(-result) : 0);
    }
    constexpr long x32CallBit = 0x40000000;
    Say("an x32 call", Outcome(static_cast<int>(syscall(x32CallBit | SYS_getpid))));
    const std::string whiteout = allowed + "/whiteout.txt";
    const int made = open(whiteout.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    // Made directly: the C library's renameat2 answers a refused call with EINVAL.
    const std::string moved = allowed + "/moved.txt";
    Say("renameat2 RENAME_WHITEOUT", Outcome(static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, whiteout.c_str(), AT_FDCWD, moved.c_str(), RENAME_WHITEOUT))));
    Say("fchmod standard error", Outcome(fchmod(STDERR_FILENO, 0666)));
    Say("fchown standard error", Outcome(fchown(STDERR_FILENO, static_cast<uid_t>(-1), static_cast<gid_t>(-1))));
    Say("fsetxattr standard error", Outcome(fsetxattr(STDERR_FILENO, "user.probe", "1", 1, 0)));
    int flags = 0;
    Say("ioctl standard error", Outcome(ioctl(STDERR_FILENO, FS_IOC_GETFLAGS, &flags)));
}

void ReportConfinement(const Confinement& held) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "confinement: abi %d files %d every thread %d calls %d no new privileges %d shortfall %d\n",
                  held.landlockAbi, held.filesConfined, held.everyThread, held.callsFiltered, held.noNewPrivileges,
                  static_cast<int>(held.shortfall));
    static_cast<void>(WriteStandardOutput(std::span<const char>(text, std::strlen(text))));
}

// The daemon's threads: one started before the confinement where asked (--thread-before), which
// tries a write outside once told to, and the worker started after it.
std::atomic<int> phase{0};
CountingSemaphore done;

void EarlyThread() {
    while (phase.load() == 0) static_cast<void>(DosSleep(1));
    OpenAndClose("write outside from a thread started before", outside + "/other.txt", O_WRONLY);
    SignalSemaphore(done) ? void() : std::abort();
    for (;;) static_cast<void>(DosSleep(1000));
}

void Worker() {
    Say("idle priority", SetIdlePriority() ? 0 : errno);
    OpenAndClose("write outside from the worker", outside + "/other.txt", O_WRONLY);
    TryEverything(&allowedDirectories);
    TryCalls();
    SignalSemaphore(done) ? void() : std::abort();
    for (;;) static_cast<void>(DosSleep(1000));
}

void Finish() {}

// Confined code that points the termination chain at a file outside.
void TruncateOutside() {
    OpenAndClose("the chain truncates outside", outside + "/other.txt", O_WRONLY | O_TRUNC);
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    CloseInheritedDescriptors();
    if (argc < 4) return 2;
    // Whatever the probe was started with beyond standard error is closed now.
    Say("descriptor 3 at the start", Outcome(fcntl(3, F_GETFD)));
    const std::string mode = argv[1];
    allowed = argv[2];
    outside = argv[3];
    ConfineRequest request;
    bool threadBefore = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--abi") == 0 && i + 1 < argc) request.landlockAbiCap = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--no-filter") == 0) request.filterCalls = false;
        if (std::strcmp(argv[i], "--thread-before") == 0) threadBefore = true;
    }
    PrepareOthers();
    const std::string sig = allowed + "/sig.txt";
    const std::string two = allowed + "/two.txt";
    if (mode == "hold") {
        static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(sig.c_str(), sig.size() + 1), walkError));
        ReportConfinement(ConfineBeneath(allowedDirectories, request));
        for (;;) pause();
    }
    if (mode == "stamper") {
        static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(sig.c_str(), sig.size() + 1), walkError));
        ReportConfinement(ConfineBeneath(allowedDirectories, request));
        TryEverything(nullptr);
        TryCalls();
        EndProgram(0);
    }
    if (!CreateSemaphore(done)) return 3;
    if (threadBefore && !StartThread(EarlyThread, 16384)) return 3;
    static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(sig.c_str(), sig.size() + 1), walkError));
    static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(two.c_str(), two.size() + 1), walkError));
    ReportConfinement(ConfineBeneath(allowedDirectories, request));
    if (mode == "signal") {
        static_cast<void>(InstallTermination(TruncateOutside));
        kill(getpid(), SIGTERM);
        for (;;) pause();
    }
    static_cast<void>(InstallTermination(Finish));
    if (threadBefore) {
        phase.store(1);
        if (!WaitSemaphore(done)) return 3;
    }
    if (!StartThread(Worker, 16384) || !WaitSemaphore(done)) return 3;
    EndProgram(0);
}
