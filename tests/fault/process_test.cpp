// SPDX-License-Identifier: ISC
// Both programs started in a state that others chose for them: a file size limit that one target
// exceeds, standard error a pipe whose reader has gone, standard input, output and error closed,
// termination signals inherited as ignored. None of them ends a run it should not end or costs a
// file a byte.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char fileSizeLimit[] = "--fsize=100000";
constexpr std::size_t overLimitBytes = 400 * 1024;
constexpr std::size_t smallBytes = 4096;
constexpr int smallTargets = 3;
constexpr int cyclesToWatch = 20;

const std::string shell = "/bin/sh";

std::string Tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// Under a file size limit one target too large for it fails at every cycle: the daemon lives on,
// keeps the small ones current and leaves neither a partial copy nor a changed large file.
TEST(Process, MervikUnderAFileSizeLimit) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const fault::MarkedText big = fault::MakeMarkedText(overLimitBytes, 0.5, "over the limit");
    const fault::MarkedText small = fault::MakeMarkedText(smallBytes, 0.5, "under the limit");
    const std::string bigFile = dir / "big.txt";
    e2e::WriteBytes(bigFile, big.With(fault::initialMessage));
    std::vector<std::string> targets{bigFile};
    for (int i = 0; i < smallTargets; ++i) {
        targets.push_back(dir / ("small" + std::to_string(i) + ".txt"));
        e2e::WriteBytes(targets.back(), small.With(fault::initialMessage));
    }
    daemon.Configure(targets);
    std::vector<std::string> names{"big.txt", "mervik", "mervik.CFG"};
    for (int i = 0; i < smallTargets; ++i) names.push_back("small" + std::to_string(i) + ".txt");

    e2e::Child child(Tool("prlimit"), {fileSizeLimit, daemon.program}, {});
    const std::uint64_t perCycle = small.With(fault::initialMessage).size() * smallTargets;
    int rounds = 0;
    for (; rounds < 3; ++rounds) {
        std::vector<fault::FileStamp> before;
        for (int i = 1; i <= smallTargets; ++i) before.push_back(fault::StampOf(targets[static_cast<std::size_t>(i)]));
        ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * perCycle, 60s)) << "cycles go on";
        fault::Quiet quiet({dir.Path()});
        ASSERT_TRUE(child.Running()) << e2e::Describe(child.Kill());
        EXPECT_EQ(e2e::ReadBytes(bigFile), big.With(fault::initialMessage));
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), names) << "no partial copy";
        for (int i = 1; i <= smallTargets; ++i) {
            SCOPED_TRACE(targets[static_cast<std::size_t>(i)]);
            EXPECT_NE(fault::StampOf(targets[static_cast<std::size_t>(i)]), before[static_cast<std::size_t>(i - 1)]);
            EXPECT_TRUE(small.Holds(e2e::ReadBytes(targets[static_cast<std::size_t>(i)])));
        }
    }
    fault::Figure("process mervik under prlimit %s: %d rounds of %d cycles, the %zu-byte target left as it was, "
                  "%d small targets current, %d bad",
                  fileSizeLimit, rounds, cyclesToWatch, big.With(fault::initialMessage).size(), smallTargets,
                  fault::FailedChecks());
}

TEST(Process, XmervikUnderAFileSizeLimit) {
    e2e::TempDir dir;
    const std::string file = dir / "big.txt";
    const fault::KeywordText text = fault::MakeKeywordText(overLimitBytes);
    e2e::WriteBytes(file, text.bytes);
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=" + fault::KeywordVariant(1)};
    e2e::RunResult result = e2e::Run(Tool("prlimit"), {fileSizeLimit, fault::xmervikProgram, file}, options);
    EXPECT_TRUE(result.exited && result.exitCode == 1) << "left as it was: " << e2e::Describe(result);
    EXPECT_EQ(e2e::ReadBytes(file), text.bytes);
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"big.txt"});
    fault::Figure("process xmervik under prlimit %s: the %zu-byte file left as it was, %s, %d bad", fileSizeLimit,
                  text.bytes.size(), e2e::Describe(result).c_str(), fault::FailedChecks());
}

// Starts the program with standard error a pipe whose reading end is already closed, SIGPIPE at its
// default action and the caller's environment.
pid_t StartWithGoneReader(const std::vector<std::string>& args, const std::vector<std::string>& setEnv) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), setEnv.begin(), setEnv.end());
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int errPipe[2];
    if (pipe(errPipe) != 0) throw std::runtime_error("pipe");
    close(errPipe[0]);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int signalNumber : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(signalNumber, SIG_DFL);
        dup2(errPipe[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(errPipe[1]);
    return pid;
}

// Ctrl-C while standard error's reader has gone: the "^C" cannot be written, the exit code is 3
// all the same. The lock of the file's directory, held here, keeps the stamper from ending first.
TEST(Process, InterruptWithStandardErrorGone) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(smallBytes, 0.5, "the gone reader");
    daemon.Keep(file, text);
    struct Program {
        const char* name;
        std::vector<std::string> args;
    };
    const Program programs[] = {{"xmervik", {fault::xmervikProgram, file}}, {"mervik", {daemon.program}}};
    int bad = 0;
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        e2e::DirectoryLock lock(dir.Path());
        pid_t pid = StartWithGoneReader(program.args, {"XMERVIK=" + fault::KeywordVariant(2)});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(e2e::WaitUntil([&] { return fault::HandlesSignals(pid); }, 30s, fault::fastPoll));
        kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        bool asPromised = WIFEXITED(status) && WEXITSTATUS(status) == 3;
        EXPECT_TRUE(asPromised) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit ")
                                << (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "");
        bad += asPromised ? 0 : 1;
        lock.Release();
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
    }
    fault::Figure("process Ctrl-C with standard error's reader gone: xmervik and mervik, exit code 3 expected, %d bad",
                  bad);
}

// Standard input, output and error closed at the start: the daemon holds /dev/null at 0-2, so
// none of its files takes one of those numbers, and both programs do their work.
TEST(Process, StandardDescriptorsClosedAtStart) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(smallBytes, 0.5, "closed descriptors");
    const std::uint64_t size = daemon.Keep(file, text);
    const std::string closingAll = "exec \"$0\" \"$@\" <&- >&- 2>&-";

    const std::string stamped = dir / "stamped.txt";
    e2e::WriteBytes(stamped, "Jane UPTIMEMESSAGE\r\n");
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=up"};
    e2e::RunResult result = e2e::Run(shell, {"-c", closingAll, fault::xmervikProgram, stamped}, options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_EQ(e2e::ReadBytes(stamped), "Jane up\r\n");

    e2e::Child child(shell, {"-c", closingAll, daemon.program}, {});
    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * size, 60s)) << "cycles go on";
    int onNull = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(child.Pid()) + "/fd/" + std::to_string(fd);
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0), "/dev/null");
        onNull += length > 0 && std::string(target) == "/dev/null";
    }
    fault::Quiet quiet({dir.Path()});
    EXPECT_TRUE(child.Running());
    EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
    fault::Figure("process closed standard descriptors: xmervik stamped, mervik cycling with %d of 3 on /dev/null, "
                  "%d bad",
                  onNull, fault::FailedChecks());
}

// A termination signal ignored by whoever started the daemon (nohup, a shell's background job)
// stays ignored: the daemon lives through it and goes on with its cycles.
TEST(Process, InheritedIgnoredSignalsStayIgnored) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(smallBytes, 0.5, "ignored signals");
    const std::uint64_t size = daemon.Keep(file, text);
    int bad = 0;
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        std::string ignoring = "trap '' " + std::to_string(signalNumber) + "; exec \"$0\"";
        e2e::Child child(shell, {"-c", ignoring, daemon.program}, {});
        ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * size, 60s)) << "cycles go on";
        child.Signal(signalNumber);
        bool survived = fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * size, 60s) && child.Running();
        EXPECT_TRUE(survived);
        bad += survived ? 0 : 1;
        fault::Quiet quiet({dir.Path()});
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
        child.Kill();
    }
    fault::Figure("process inherited ignored signals: SIGHUP, SIGINT, SIGQUIT, SIGTERM each sent to a mervik that "
                  "was started ignoring it, %d bad",
                  bad);
}

}  // namespace
