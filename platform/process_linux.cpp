// SPDX-License-Identifier: ISC
#include "platform/process.h"

#include "platform/files.h"
#include "platform/tone.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t fatalToneHz = 1000;
constexpr std::uint16_t fatalToneMs = 500;

int argumentTotal = 0;
char** argumentValues = nullptr;

// The process-wide lock of the chain head; a thread may take it again while it holds it.
std::recursive_mutex& ChainLock() {
    static std::recursive_mutex lock;
    return lock;
}

void FinishChain() {}

TerminationProc chainHead = FinishChain;
std::atomic<bool> ending{false};

// Taken, and never given back, by whichever end puts out its last word (a "^C", the exit code):
// an interrupt that arrives as the program ends by itself either comes too late and is not
// reported, or is reported and decides the exit code, never half of each. A flag, not a lock: a
// signal handler takes it too.
std::atomic_flag lastWordTaken;

bool TakeLastWord() {
    return !lastWordTaken.test_and_set();
}

constexpr int terminationSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The termination signals the process handles: those it did not inherit as ignored. Whoever
// started it with a signal ignored (nohup, a shell's background job) meant it not to end by it.
sigset_t handledSignals;

sigset_t TerminationSignals() {
    return handledSignals;
}

// Standard input, output and error closed by whoever started the process are opened on /dev/null
// (or, without it, on the root directory, where every read and write fails), so that no file the
// program opens later takes their numbers and receives what is meant for standard output.
void FillStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) != fd) open("/", O_RDONLY | O_DIRECTORY);
    }
}

// A write beyond the file size limit or into a pipe whose reader has gone fails with an error code
// (EFBIG, EPIPE), which the rewrite handles like a full disk, instead of ending the process. A
// read lease that another process breaks sends SIGIO, whose default action would end the process:
// the rewrite looks at its lease instead.
void IgnoreWriteSignals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGIO, SIG_IGN);
}

bool IsInterrupt(int signalNumber) {
    return signalNumber == SIGINT || signalNumber == SIGQUIT;
}

// False when not every byte could be written. Only write(2) and errno: safe in a signal handler.
bool WriteAll(int fd, const char* text, std::size_t length) {
    return SysWriteAll(fd, std::span<const char>(text, length)) == 0;
}

// The thread that runs the chain, set before the first procedure is called.
std::atomic<pthread_t> chainThread{};

// Runs the chain once. Returns false when another end is already running it.
bool RunChainOnce() {
    if (ending.exchange(true)) return false;
    chainThread.store(pthread_self());
    TerminationProc head;
    {
        std::lock_guard<std::recursive_mutex> guard(ChainLock());
        head = chainHead;
    }
    head();
    std::fflush(stdout);
    return true;
}

// An end from outside: after the chain, the process ends by the signal itself, so that whoever
// sent it sees it in the exit status.
[[noreturn]] void EndBySignal(int signalNumber) {
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signalNumber, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signalNumber);
    _exit(128 + signalNumber);
}

// While no termination procedure is installed the chain is empty, and a signal ends the process
// from its handler, with async-signal-safe calls only. The program stays single-threaded, which
// spares every read and write the locking that a second thread brings with it.
void OnTerminationSignal(int signalNumber) {
    if (!TakeLastWord()) return;  // the program is ending by itself with its own code
    if (!IsInterrupt(signalNumber)) EndBySignal(signalNumber);
    WriteAll(STDERR_FILENO, "^C", 2);
    _exit(exitInterrupted);
}

// Once there is a procedure to run, the signals are received by a thread of their own, where the
// chain runs as ordinary code.
void HandleSignal(int signalNumber) {
    if (!TakeLastWord()) return;
    bool interrupt = IsInterrupt(signalNumber);
    if (interrupt) WriteAll(STDERR_FILENO, "^C", 2);
    // A signal that arrives while the chain already runs ends the process at once.
    RunChainOnce();
    if (!interrupt) EndBySignal(signalNumber);
    _exit(exitInterrupted);
}

void* ReceiveSignals(void*) {
    sigset_t signals = TerminationSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&signals, &signalNumber) == 0) HandleSignal(signalNumber);
    }
}

bool receiverStarted = false;

void StartReceiver() {
    sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t receiver;
    if (pthread_create(&receiver, &attributes, ReceiveSignals, nullptr) != 0) {
        // Without the receiving thread the handlers still end the process, only without the chain.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

void InitializeProcess(int argc, char* argv[]) {
    FillStandardDescriptors();
    argumentTotal = argc;
    argumentValues = argv;
    IgnoreWriteSignals();
    sigemptyset(&handledSignals);
    for (int signalNumber : terminationSignals) {
        struct sigaction inherited{};
        sigaction(signalNumber, nullptr, &inherited);
        if (inherited.sa_handler != SIG_IGN) sigaddset(&handledSignals, signalNumber);
    }
    struct sigaction handling{};
    handling.sa_handler = OnTerminationSignal;
    handling.sa_mask = handledSignals;  // one handler at a time
    handling.sa_flags = SA_RESTART;
    for (int signalNumber : terminationSignals) {
        if (sigismember(&handledSignals, signalNumber) == 1) sigaction(signalNumber, &handling, nullptr);
    }
}

void CloseInheritedDescriptors() {
    if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0) return;
    // A kernel without close_range (before 5.9): every number up to the limit of descriptors.
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = STDERR_FILENO + 1; fd < limit; ++fd) close(static_cast<int>(fd));
}

TerminationProc InstallTermination(TerminationProc procedure) {
    std::lock_guard<std::recursive_mutex> guard(ChainLock());
    if (!receiverStarted) StartReceiver();
    receiverStarted = true;
    TerminationProc previous = chainHead;
    chainHead = procedure;
    return previous;
}

void EndProgram(int exitCode) {
    if (RunChainOnce()) {
        if (TakeLastWord()) _exit(exitCode);
        for (;;) pause();  // an interrupt came first and is ending the process
    }
    // A termination procedure that fails ends the process with the failure's code at once: the
    // chain it interrupts would never come back to finish the end that called it.
    if (pthread_equal(chainThread.load(), pthread_self())) {
        std::fflush(stdout);
        _exit(exitCode);
    }
    // Another thread is already ending the process with its own code (a RunTimeError on the
    // worker wakes the main thread, whose normal end must not turn that code into 0).
    for (;;) pause();
}

void FatalExit() {
    DosBeep(fatalToneHz, fatalToneMs);
    EndProgram(exitCommandLineError);
}

void RunTimeError(const char* text, int exitCode) {
    std::fflush(stdout);
    WriteAll(STDERR_FILENO, text, std::strlen(text));
    WriteAll(STDERR_FILENO, "\r\n", 2);
    EndProgram(exitCode);
}

std::unique_ptr<char[]> FarAllocate(std::size_t size) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) RunTimeError("FarAllocate: Out Of Memory", exitOutOfMemory);
    return buffer;
}

std::size_t ArgumentCount() {
    return argumentTotal > 1 ? static_cast<std::size_t>(argumentTotal - 1) : 0;
}

std::size_t ArgumentLength(std::size_t n) {
    if (argumentValues == nullptr || n >= static_cast<std::size_t>(argumentTotal)) return 0;
    return std::strlen(argumentValues[n]);
}

void ArgumentText(std::size_t n, std::span<char> buffer) {
    if (buffer.empty()) return;
    std::size_t length = std::min({ArgumentLength(n), argumentCapacity, buffer.size()});
    if (length > 0) std::memcpy(buffer.data(), argumentValues[n], length);
    if (length < buffer.size()) buffer[length] = '\0';
}

bool WriteStandardOutput(std::span<const char> text) {
    std::fflush(stdout);
    return WriteAll(STDOUT_FILENO, text.data(), text.size());
}

bool WriteStandardError(std::span<const char> text) {
    return WriteAll(STDERR_FILENO, text.data(), text.size());
}

bool TellStandardError(std::span<const char> text) {
    // A pipe that polls writable has room for PIPE_BUF bytes, which a line of that size takes
    // whole; a longer one may still wait for the rest.
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return false;
    return WriteAll(STDERR_FILENO, text.data(), text.size());
}

bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    return device == info.st_dev && inode == info.st_ino;
}

void SystemName(std::span<char> name) {
    if (name.empty()) return;
    utsname system {};
    const char* text = uname(&system) == 0 ? system.sysname : "Linux";
    const std::size_t length = std::min(std::strlen(text), name.size() - 1);
    std::memcpy(name.data(), text, length);
    name[length] = '\0';
}

const char* DosScanEnv(const char* name) {
    return std::getenv(name);
}

std::uint32_t ProcessUserId() {
    return geteuid();
}
