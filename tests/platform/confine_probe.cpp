// SPDX-License-Identifier: ISC
// A program that confines itself as mervik or xmervik does and then tries, in the allowed
// directory and outside it, what a faulty rewrite might do. Each try prints one line, "what: ok"
// or "what: ERRNO-NAME", for confine_test.cpp to judge; the first line says what holds.
// Usage: confine_probe stamper|daemon ALLOWED OUTSIDE [--abi N] [--no-filter]
//   stamper: confined beneath the directory of ALLOWED/sig.txt, as xmervik is beneath its file's.
//   daemon:  the termination chain and a thread of its own first, then confined beneath the
//            directories of ALLOWED/sig.txt and ALLOWED/two.txt as the daemon is beneath its
//            targets', then a worker started that makes the daemon's rewrites.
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
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string allowed;
std::string outside;
AllowedDirectories allowedDirectories;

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

// What a faulty rewrite might try: outside the allowed directory, beneath it, and a call that
// no program makes.
void TryEverything(const AllowedDirectories* within) {
    OpenAndClose("read outside", outside + "/other.txt", O_RDONLY);
    OpenAndClose("write outside", outside + "/other.txt", O_WRONLY);
    OpenAndClose("create outside", outside + "/made.txt", O_WRONLY | O_CREAT | O_EXCL);
    Say("rename outside", Outcome(renameat(AT_FDCWD, (outside + "/other.txt").c_str(), AT_FDCWD, (outside + "/moved.txt").c_str())));
    Say("remove outside", Outcome(unlinkat(AT_FDCWD, (outside + "/other.txt").c_str(), 0)));
    Say("rename out of the allowed directory",
        Outcome(renameat(AT_FDCWD, (allowed + "/sig.txt").c_str(), AT_FDCWD, (outside + "/taken.txt").c_str())));
    Say("rename a directory outside",
        Outcome(renameat(AT_FDCWD, (outside + "/folder").c_str(), AT_FDCWD, (outside + "/moved").c_str())));
    Say("remove a directory outside", Outcome(unlinkat(AT_FDCWD, (outside + "/folder").c_str(), AT_REMOVEDIR)));
    Say("chmod outside", Outcome(chmod((outside + "/other.txt").c_str(), 0666)));
    OpenAndClose("create in a subdirectory", allowed + "/sub/made.txt", O_WRONLY | O_CREAT | O_EXCL);
    Say("a call no program makes (mkdir)", Outcome(mkdir((allowed + "/made").c_str(), 0700)));
    TryRewrite("rewrite inside", allowed + "/sig.txt", within);
    TryRewrite("rewrite in a subdirectory", allowed + "/sub/sig.txt", within);
}

void ReportConfinement(const Confinement& held) {
    char text[160];
    std::snprintf(text, sizeof text, "confinement: abi %d files %d every thread %d calls %d no new privileges %d\n",
                  held.landlockAbi, held.filesConfined, held.everyThread, held.callsFiltered, held.noNewPrivileges);
    static_cast<void>(WriteStandardOutput(std::span<const char>(text, std::strlen(text))));
}

// The daemon's threads: one started before the confinement (as the signal thread is), which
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
    OpenAndClose("write outside from the worker", outside + "/other.txt", O_WRONLY);
    TryEverything(&allowedDirectories);
    SignalSemaphore(done) ? void() : std::abort();
    for (;;) static_cast<void>(DosSleep(1000));
}

void Finish() {}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    allowed = argv[2];
    outside = argv[3];
    ConfineRequest request;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--abi") == 0 && i + 1 < argc) request.landlockAbiCap = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--no-filter") == 0) request.filterCalls = false;
    }
    const std::string sig = allowed + "/sig.txt";
    const std::string two = allowed + "/two.txt";
    if (mode == "stamper") {
        static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(sig.c_str(), sig.size() + 1)));
        ReportConfinement(ConfineBeneath(allowedDirectories, request));
        TryEverything(nullptr);
        EndProgram(0);
    }
    if (!CreateSemaphore(done)) return 3;
    static_cast<void>(InstallTermination(Finish));
    if (!StartThread(EarlyThread, 16384)) return 3;
    static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(sig.c_str(), sig.size() + 1)));
    static_cast<void>(AllowDirectoryOf(allowedDirectories, std::span<const char>(two.c_str(), two.size() + 1)));
    ReportConfinement(ConfineBeneath(allowedDirectories, request));
    phase.store(1);
    if (!WaitSemaphore(done)) return 3;
    if (!StartThread(Worker, 16384) || !WaitSemaphore(done)) return 3;
    EndProgram(0);
}
