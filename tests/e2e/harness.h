// SPDX-License-Identifier: ISC
// The end-to-end harness: fresh directories, files as bytes, and the built programs run as child
// processes with a chosen environment, a chosen uptime (a time namespace), optionally as the user
// nobody, always under a timeout. A run yields its exit code or signal, its standard output and error
// and its wall time. A program may also be started in the background, signalled, waited for or killed.
// Setup failures throw std::runtime_error, which GoogleTest reports as a failure of the test.
#pragma once

#include "scratch.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

using scratch::ListDirectory;
using scratch::PathExists;
using scratch::ReadBytes;
using scratch::TempDir;
using scratch::WriteBytes;

// A tmpfs of the given size mounted on an existing directory, unmounted when the object goes. Root only.
class TmpfsMount {
public:
    TmpfsMount(std::string mountPoint, std::size_t sizeBytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    std::string mountPoint;
};

// An exclusive flock on a directory, the lock the programs take before they rewrite a file in it;
// held until Release or until the object goes.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    void Release();

private:
    int fd = -1;
};

// Fills the file system that holds the directory: writes a filler file there until it is full.
void FillFileSystem(const std::string& directory);

bool IsRoot();
// Skips a test that only root can run (CI runs as root, so there it always runs).
#define REQUIRE_ROOT(why)                                                       \
    if (!e2e::IsRoot()) {                                                       \
        GTEST_SKIP() << "needs root to " << (why) << "; run as root (CI does)"; \
    }
// Why this process cannot have a mount namespace of its own with private propagation, or "" when
// it can: the kernel or a sandbox refuses the namespace, or the root is no mount point (a plain
// chroot), so its propagation cannot be changed. unshare's own words are in the reason.
std::string WhyNoPrivateMountNamespace();
// Skips a test that needs such a namespace where it cannot be had.
#define REQUIRE_PRIVATE_MOUNT_NAMESPACE()                                                   \
    if (const std::string why = e2e::WhyNoPrivateMountNamespace(); !why.empty()) {          \
        GTEST_SKIP() << "needs a private mount namespace, which cannot be had here: " << why; \
    }
// Why this process cannot start a program in a time namespace with its boot time moved, or "" when
// it can: the kernel lacks time namespaces, or a sandbox refuses them. unshare's words are in it.
std::string WhyNoTimeNamespace();
// Skips a test that pins the uptime where no time namespace can be had.
#define REQUIRE_TIME_NAMESPACE()                                                    \
    if (const std::string why = e2e::WhyNoTimeNamespace(); !why.empty()) {          \
        GTEST_SKIP() << "needs a time namespace, which cannot be had here: " << why; \
    }
// Seconds since the system started, suspended time included (CLOCK_BOOTTIME), as this process sees it.
double UptimeSeconds();
// The boot-time offset (seconds) that makes a program started now see the given uptime.
long long BoottimeOffsetFor(double targetUptimeSeconds);
// Whether the process has the file or directory open: a sign that it has got that far.
bool HasOpen(pid_t pid, const std::string& path);
// Whether the process is asleep in a system call (state S in /proc), as in a wait for a lock.
bool Asleep(pid_t pid);

struct RunOptions {
    std::vector<std::string> setEnv;    // "NAME=VALUE": added, or replacing the inherited value
    std::vector<std::string> unsetEnv;  // names removed from the inherited environment
    std::optional<long long> boottimeOffset;  // run inside `unshare --time --boottime N`
    bool asNobody = false;              // run as nobody:nogroup without supplementary groups
    std::string workDir;                // empty: the caller's working directory
    std::chrono::milliseconds timeout{20000};  // then the process group is killed
};

struct RunResult {
    bool exited = false;     // ended by exit; exitCode holds the code
    int exitCode = -1;
    int signal = 0;          // the signal that ended the process, 0 when it exited
    bool timedOut = false;   // killed by the harness at the timeout
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};  // from the start to the reaping
};

// A program running in the background: its own session and process group, standard input from
// /dev/null, standard output and error collected through pipes. Killed and reaped when the object
// goes while it still runs.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    // Sends the signal to the process itself (not its group).
    void Signal(int signalNumber);
    // Whether the process has not ended yet (reaps it when it has).
    bool Running();
    // Waits until the process ends or the run's timeout, counted from the start, has passed; then
    // kills the process group. Collects the output meanwhile.
    RunResult Wait();
    // Kills the process group at once and reaps the process.
    RunResult Kill();

private:
    void Collect(int pollMs);
    bool Reap(bool block);
    // What was collected of the run: how it ended, its output and its time.
    RunResult Outcome();

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool reaped = false;
    int status = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    std::chrono::milliseconds timeout;
};

// Starts the program, waits for it and returns what it did.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Polls the condition every poll interval until it holds or the timeout passes; its last value.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::microseconds poll = std::chrono::milliseconds(20));

// How the run ended, for failure messages: "exit 0", "signal 2 (Interrupt)", "timed out".
std::string Describe(const RunResult& result);

void SleepMs(int milliseconds);

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout, std::chrono::microseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace e2e
