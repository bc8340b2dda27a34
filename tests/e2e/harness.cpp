// SPDX-License-Identifier: ISC
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Starts programs as child processes and gathers their output, exit status and run time, with
// helpers that lock directories, fill or mount file systems and look into /proc. A Child prepares
// arguments and environment, forks, and learns through a report pipe whether the exec worked.
// After that, Collect empties the output pipes and Reap fetches the exit status, while Wait, Kill
// and Running combine the two. The process id is used for signals only until the child is reaped,
// and a result is built only after that.
extern char** environ;

namespace e2e {
namespace {

// Reads errno, so it must still hold the error of the failed call on entry.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The full path of a tool on PATH, looked up before fork so that the child only calls execve.
std::string FindTool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        // An empty entry, as in "/bin::/usr/bin", means the current directory.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(std::string("tool not found on PATH: ") + name);
}

std::string VariableName(const std::string& entry) {
    // Without an equals sign find gives npos, and the whole entry counts as the name.
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    std::vector<std::string> removed = options.unsetEnv;
    // Names about to be set are dropped from the inherited list first, so the child never sees an
    // old and a new value of one name. A name both unset and set ends up set, since setEnv is
    // appended last.
    for (const std::string& entry : options.setEnv) removed.push_back(VariableName(entry));
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (std::find(removed.begin(), removed.end(), VariableName(text)) == removed.end()) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), options.setEnv.begin(), options.setEnv.end());
    return environment;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// until execve. The closing null marks the end of the list for execve.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, const char* workDir,
                            int outFd, int errFd, int nullFd, int reportFd) {
    // Makes the child leader of a new session and process group whose id equals its pid; Kill
    // relies on this when it signals -pid.
    setsid();
    // A blocked-signal mask survives execve, so it is emptied here, or the program might never
    // receive a signal the test sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A test runner started in the background ignores SIGINT and SIGQUIT; the program must not inherit that.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_DFL);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0 to 2 stay open in the
    // program while the originals close.
    dup2(nullFd, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // Nothing of the test process (a held lock, say) may live on in the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int error = 0;
    // A failed chdir is reported like a failed exec, so the program never runs in the wrong
    // directory.
    if (workDir[0] != '\0' && chdir(workDir) != 0) {
        error = errno;
    } else {
        execve(path, argv, envp);
        error = errno;
    }
    ssize_t ignored = write(reportFd, &error, sizeof error);
    (void)ignored;
    // Uses _exit so that exit handlers and stdio buffers copied from the test process are not run
    // or flushed a second time.
    _exit(127);
}

}  // namespace

TmpfsMount::TmpfsMount(std::string point, std::size_t sizeBytes) : mountPoint(std::move(point)) {
    std::string data = "size=" + std::to_string(sizeBytes) + ",mode=0755";
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, data.c_str()) != 0) Fail("mount tmpfs on " + mountPoint);
}

TmpfsMount::~TmpfsMount() {
    // A lazy unmount detaches the mount at once even if something still has a file open on it.
    umount2(mountPoint.c_str(), MNT_DETACH);
}

DirectoryLock::DirectoryLock(const std::string& directory) {
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open " + directory);
    if (flock(fd, LOCK_EX) != 0) Fail("flock " + directory);
}

DirectoryLock::~DirectoryLock() {
    Release();
}

void DirectoryLock::Release() {
    // Closing the descriptor drops the lock. The -1 set afterwards makes a second call, such as
    // the destructor's after an explicit Release, do nothing.
    if (fd >= 0) close(fd);
    fd = -1;
}

void FillFileSystem(const std::string& directory) {
    std::string path = directory + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("open " + path);
    // Large writes first, then single bytes, so that not even one byte is left free.
    std::string block(4096, 'f');
    // Each size is written until write fails or writes nothing; the one-byte round uses up what is
    // too small for a whole block.
    for (std::size_t size : {block.size(), std::size_t{1}}) {
        while (write(fd, block.data(), size) > 0) {
        }
    }
    fsync(fd);
    close(fd);
}

bool IsRoot() {
    return geteuid() == 0;
}

namespace {
// What unshare says when it cannot run "true" with these options, or "" when it can.
std::string UnshareRefusal(const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.push_back("true");
    RunResult probe = Run(FindTool("unshare"), args);
    if (probe.exited && probe.exitCode == 0) return "";
    std::string why = probe.err.empty() ? "unshare " + Describe(probe) : probe.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return why;
}
}  // namespace

std::string WhyNoPrivateMountNamespace() {
    return UnshareRefusal({"--mount", "--propagation", "private"});
}

std::string WhyNoTimeNamespace() {
    return UnshareRefusal({"--time", "--boottime", "86400"});
}


double UptimeSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) Fail("clock_gettime");
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// With a target of 100 s, an own offset of 50 s and a visible uptime of 1050 s, the system's clock
// stands at 1000 s and the result is -900.
long long BoottimeOffsetFor(double targetUptimeSeconds) {
    // The offset `unshare --boottime` sets is counted from the system's own clock, not added to the
    // offset of a time namespace the tests may already run in: that one is taken out first.
    double ownOffset = 0;
    // If the file cannot be read the loop does not run, and the own offset counts as 0.
    std::ifstream offsets("/proc/self/timens_offsets");
    std::string clock;
    double seconds = 0;
    double nanoseconds = 0;
    while (offsets >> clock >> seconds >> nanoseconds) {
        if (clock == "boottime") ownOffset = seconds + nanoseconds / 1e9;
    }
    return std::llround(targetUptimeSeconds - (UptimeSeconds() - ownOffset));
}

bool HasOpen(pid_t pid, const std::string& path) {
    // The links in /proc name resolved paths, so the wanted path is resolved as well. A path that
    // does not exist yields false.
    char* canonical = realpath(path.c_str(), nullptr);
    if (canonical == nullptr) return false;
    std::string wanted = canonical;
    std::free(canonical);
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        // readlinkat adds no terminator, hence the explicit length. The entries "." and ".." are
        // no links, fail with -1 and are passed over.
        ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
        if (length > 0 && wanted == std::string(target, static_cast<std::size_t>(length))) found = true;
    }
    closedir(dir);
    return found;
}

bool Asleep(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may hold blanks of its own.
    std::size_t close = line.rfind(')');
    // In "12 (a (b) c) S 1" the last closing parenthesis ends the name, and the state letter
    // stands two characters further on.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
    : timeout(options.timeout) {
    std::vector<std::string> argv;
    // The wrappers nest from the outside in: unshare, then setpriv, then the program. The time
    // namespace is set up first because setpriv gives up the rights needed for it. With a wrapper
    // in front, the report pipe covers only the wrapper's exec; a program that cannot be started
    // shows up in the wrapper's exit code.
    if (options.boottimeOffset) {
        argv.insert(argv.end(), {FindTool("unshare"), "--time", "--boottime", std::to_string(*options.boottimeOffset)});
    }
    if (options.asNobody) {
        argv.insert(argv.end(), {FindTool("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = ChildEnvironment(options);
    // Everything that allocates memory happens before the fork, as the child may not allocate.
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(environment);

    int outPipe[2];
    int errPipe[2];
    int reportPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(reportPipe, O_CLOEXEC) != 0) {
        Fail("pipe2");
    }
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) Fail("open /dev/null");

    // Taken before the fork, so both the timeout and the elapsed time include the launch.
    start = std::chrono::steady_clock::now();
    pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        ExecChild(argvPointers[0], argvPointers.data(), envPointers.data(), options.workDir.c_str(), outPipe[1],
                  errPipe[1], nullFd, reportPipe[1]);
    }
    // The parent must close its write ends: while one is open, the reads below never see end of
    // file, and the read of the report pipe would block forever.
    close(outPipe[1]);
    close(errPipe[1]);
    close(reportPipe[1]);
    close(nullFd);
    outFd = outPipe[0];
    errFd = errPipe[0];
    SetNonBlocking(outFd);
    SetNonBlocking(errFd);

    // The report pipe closes at a successful exec; an errno arrives when the exec failed.
    int error = 0;
    ssize_t got;
    // Blocks until the exec has succeeded or failed, so once the constructor returns, a signal no
    // longer hits the half-prepared child.
    do {
        got = read(reportPipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(reportPipe[0]);
    if (got > 0) {
        // The destructor does not run when a constructor throws, so the child is reaped and the
        // pipes are closed here.
        Reap(true);
        close(outFd);
        close(errFd);
        outFd = errFd = -1;
        // Puts the child's error into this process's errno, where Fail looks for it.
        errno = error;
        Fail("exec " + argv[0]);
    }
}

Child::~Child() {
    if (!reaped && pid > 0) Kill();
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
}

void Child::Signal(int signalNumber) {
    // Sends nothing once the child is reaped, since its pid may by then belong to another process.
    if (!reaped && kill(pid, signalNumber) != 0) Fail("kill");
}

bool Child::Running() {
    Collect(0);
    return !Reap(false);
}

// Waits up to pollMs for output and takes what is there; 0 only looks. With both pipes closed it
// sleeps instead, so that the loop in Wait does not spin.
void Child::Collect(int pollMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (count == 0) {
        if (pollMs > 0) SleepMs(pollMs);
        return;
    }
    if (poll(fds, count, pollMs) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // Matched by descriptor, not by index: once standard output is closed, standard error is
        // in slot 0. The reference lets the -1 below reach the member itself.
        int& fd = fds[i].fd == outFd ? outFd : errFd;
        std::string& sink = fds[i].fd == outFd ? out : err;
        char buffer[4096];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // End of file closes the pipe for good. A result of -1, as when the non-blocking pipe
            // is empty for now, leaves it open for the next call.
            if (got == 0) {
                close(fd);
                fd = -1;
            }
            break;
        }
    }
}

// May be called repeatedly: after the first success it returns true without another waitpid.
// Without block, waitpid gives 0 for a child that still runs, and the answer is false.
bool Child::Reap(bool block) {
    if (reaped) return true;
    pid_t done;
    do {
        done = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid) {
        reaped = true;
        end = std::chrono::steady_clock::now();
    }
    return reaped;
}

RunResult Child::Wait() {
    auto deadline = start + timeout;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            return Kill();
        }
        Collect(10);
    }
    // Output still in the pipes, or held open by a process the program left behind for a moment.
    auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while ((outFd >= 0 || errFd >= 0) && std::chrono::steady_clock::now() < drainDeadline) Collect(10);
    return Outcome();
}

RunResult Child::Kill() {
    if (!reaped) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        Reap(true);
    }
    Collect(0);
    return Outcome();
}

RunResult Child::Outcome() {
    RunResult result;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.timedOut = timedOut;
    result.out = out;
    result.err = err;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    return result;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    Child child(program, args, options);
    return child.Wait();
}

std::string Describe(const RunResult& result) {
    // Tested first, because a run killed at the timeout would otherwise be described as ended by
    // SIGKILL.
    if (result.timedOut) return "timed out";
    if (result.exited) return "exit " + std::to_string(result.exitCode);
    return "signal " + std::to_string(result.signal) + " (" + strsignal(result.signal) + ")";
}

void SleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace e2e
