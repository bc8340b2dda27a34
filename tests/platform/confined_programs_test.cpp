// SPDX-License-Identifier: ISC
// The two programs as they confine themselves: beneath the confinement the copy still takes the
// file's place by an exchange of names and gets its inode flags and extended attributes (a call
// the filter refused would make a failure, never a weaker rewrite), the system's list of
// attributes a copy skips holds, a part of the confinement that cannot be set up is said every
// time, and the check is confined before it makes its copy. strace makes a confinement call fail
// and shows which calls were made, and when.
#include "harness.h"
#include "platform/confine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::RunResult;

const std::string xmervikProgram = XMERVIK_PATH;
const std::string mervikProgram = MERVIK_PATH;

// The runs of the programs that end by themselves: the stamp of the target, and the daemon's one
// cycle and check under the configuration that names it.
struct OneShotRun {
    const char* name;
    std::vector<std::string> run;
};
// The configuration of the one-shot runs: a message "Up N days" for the one target.
void WriteConfigurationNaming(const std::string& config, const std::string& target) {
    e2e::WriteBytes(config, "MESSAGETEXT=Up %u days\nID-STRING=Up\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n");
}
std::vector<OneShotRun> OneShotRuns(const std::string& target, const std::string& config) {
    return {
        {"xmervik", {xmervikProgram, target}},
        {"mervik --once", {mervikProgram, "--once", config}},
        {"mervik --check", {mervikProgram, "--check", config}},
    };
}

std::string StracePath() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

// The inode flags of the file, or -1 where its file system has none.
int Flags(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}

std::string Attribute(const std::string& path, const char* name) {
    char value[64];
    const ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(length));
}

// Whether the system's list says a copy skips user.Beagle.* (Debian's /etc/xattr.conf does).
bool SystemListSkipsBeagle() {
    std::ifstream list("/etc/xattr.conf");
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string name;
        std::string action;
        words >> name >> action;
        if (name == "user.Beagle.*" && action == "skip") return true;
    }
    return false;
}

// A file with an inode flag (no dump) and two user attributes, one the system's list skips.
struct MarkedFile {
    explicit MarkedFile(const std::string& name) : path(name) {
        e2e::WriteBytes(path, "Jane UPTIMEMESSAGE\r\n");
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        marked = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= FS_NODUMP_FL;
        marked = marked && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        marked = marked && setxattr(path.c_str(), "user.kept", "1", 1, 0) == 0 &&
                 setxattr(path.c_str(), "user.Beagle.index", "2", 1, 0) == 0;
    }
    std::string path;
    bool marked = false;
};

TEST(ConfinedPrograms, TheCopyTakesThePlaceByAnExchangeWithItsFlagsAndAttributes) {
    if (!ProbeConfinement().filesConfined) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;  // behind the file's name
    };
    const std::string config = dir / "mervik.CFG";
    const std::string daemonFile = dir / "daemon.txt";
    e2e::WriteBytes(config, "MESSAGETEXT=Up UPTIMEMESSAGE\nID-STRING=Up\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" +
                                daemonFile + "\n");
    const Case cases[] = {
        {"xmervik", xmervikProgram, {dir / "stamp.txt"}},
        {"mervik --once", mervikProgram, {"--once", config}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.arguments.size() == 1 ? c.arguments[0] : daemonFile;
        MarkedFile file(target);
        if (!file.marked) GTEST_SKIP() << "the file system of " << target << " has no inode flags or user attributes";
        const std::string trace = dir / "trace";
        std::vector<std::string> args = {"-f", "-qq", "-o", trace, "-e", "trace=renameat2,renameat,rename", c.program};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        RunResult result = e2e::Run(strace, args);
        ASSERT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.err;
        EXPECT_NE(e2e::ReadBytes(target), "Jane UPTIMEMESSAGE\r\n") << "rewritten";
        const std::string calls = e2e::ReadBytes(trace);
        EXPECT_NE(calls.find("RENAME_EXCHANGE) = 0"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("renameat("), std::string::npos) << "no rename over the file: " << calls;
        EXPECT_NE(Flags(target) & FS_NODUMP_FL, 0);
        EXPECT_EQ(Attribute(target, "user.kept"), "1");
        if (SystemListSkipsBeagle()) {
            EXPECT_EQ(Attribute(target, "user.Beagle.index"), "(none)");
        }
    }
}

// A confinement call made to fail: the program goes on, and says which part does not hold.
TEST(ConfinedPrograms, AConfinementThatCannotBeSetUpIsSaid) {
    const Confinement system = ProbeConfinement();
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    const std::string target = dir / "sig.txt";
    const std::string config = dir / "mervik.CFG";
    e2e::WriteBytes(config, "MESSAGETEXT=Up UPTIMEMESSAGE\nID-STRING=Up\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n");
    struct Case {
        const char* name;
        const char* injection;
        bool offered;
        const char* said;
    };
    const Case cases[] = {
        {"Landlock", "landlock_restrict_self:error=EPERM", system.filesConfined, "files not confined: Operation not permitted"},
        // The first seccomp call asks what the kernel has, the second installs the filter.
        {"the filter", "seccomp:error=EINVAL:when=2", system.callsFiltered, "system calls not filtered: Invalid argument"},
        {"no gain of privileges", "prctl:error=EPERM", true, "no gain of privileges not set: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.offered) continue;
        e2e::WriteBytes(target, "Up UPTIMEMESSAGE\r\n");
        const std::string shortfall = std::string("the confinement could not be set up: ") + c.said;
        RunResult stamp = e2e::Run(strace, {"-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.injection,
                                            xmervikProgram, target});
        EXPECT_TRUE(stamp.exited && stamp.exitCode == 0) << e2e::Describe(stamp) << stamp.err;
        EXPECT_EQ(stamp.err, "xmervik: " + shortfall + "\n");
        RunResult once = e2e::Run(strace, {"-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.injection,
                                           mervikProgram, "--once", config});
        EXPECT_TRUE(once.exited && once.exitCode == 0) << e2e::Describe(once) << once.err;
        EXPECT_EQ(once.err, "mervik: " + shortfall + "\n");
        RunResult check = e2e::Run(strace, {"-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.injection,
                                            mervikProgram, "--check", config});
        EXPECT_TRUE(check.exited && check.exitCode == 1) << e2e::Describe(check) << check.out;
        EXPECT_NE(check.out.find("; could not be set up: " + std::string(c.said) + "\n"), std::string::npos) << check.out;
    }
}

// The check makes an unnamed copy in each target's directory: it is confined before that, as the
// daemon is before its first cycle.
TEST(ConfinedPrograms, TheCheckIsConfinedBeforeItTriesATarget) {
    const Confinement system = ProbeConfinement();
    if (!system.filesConfined) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    const std::string target = dir / "sig.txt";
    const std::string config = dir / "mervik.CFG";
    e2e::WriteBytes(target, "Up old\r\n");
    e2e::WriteBytes(config, "MESSAGETEXT=Up UPTIMEMESSAGE\nID-STRING=Up\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n");
    const std::string trace = dir / "trace";
    RunResult check = e2e::Run(strace, {"-f", "-qq", "-o", trace, "-e", "trace=landlock_restrict_self,seccomp,openat",
                                        mervikProgram, "--check", config});
    ASSERT_TRUE(check.exited && check.exitCode == 0) << e2e::Describe(check) << check.out;
    const std::string calls = e2e::ReadBytes(trace);
    const std::size_t copy = calls.find("O_TMPFILE");
    ASSERT_NE(copy, std::string::npos) << calls;
    EXPECT_LT(calls.find("landlock_restrict_self("), copy) << calls;
    if (system.callsFiltered) {
        EXPECT_LT(calls.find("SECCOMP_SET_MODE_FILTER"), copy) << calls;
    }
    EXPECT_NE(check.out.find("confinement: files beneath the targets' directories (Landlock ABI "), std::string::npos)
        << check.out;
    EXPECT_EQ(e2e::ReadBytes(target), "Up old\r\n");
}

// Every call the confined programs make in a normal run is one the filter allows: under strace no
// call fails with ENOSYS but clone3, which the C library tries first and gives up for clone.
TEST(ConfinedPrograms, ANormalRunMeetsNoRefusalButClone3) {
    if (!ProbeConfinement().callsFiltered) GTEST_SKIP() << "no filter (no seccomp filter in the kernel, or the sanitizer build)";
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    const std::string target = dir / "sig.txt";
    const std::string config = dir / "mervik.CFG";
    WriteConfigurationNaming(config, target);
    const std::string trace = dir / "trace";
    // The refusals in the trace, clone3's left out.
    auto refusals = [&] {
        std::ifstream lines(trace);
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("ENOSYS") != std::string::npos && line.find("clone3") == std::string::npos) found += line + "\n";
        }
        return found;
    };
    for (const OneShotRun& c : OneShotRuns(target, config)) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(target, "Jane\r\nUp old UPTIMEMESSAGE\r\n");
        std::vector<std::string> args = {"-f", "-qq", "-o", trace};
        args.insert(args.end(), c.run.begin(), c.run.end());
        RunResult result = e2e::Run(strace, args);
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.err;
        EXPECT_EQ(refusals(), "");
    }
    // The resident daemon: its signal thread, its worker at idle priority, two cycles, the end by SIGTERM.
    SCOPED_TRACE("mervik");
    e2e::WriteBytes(target, "Jane\r\nUp old\r\n");
    const std::string program = dir / "mervik";
    ASSERT_EQ(symlink(mervikProgram.c_str(), program.c_str()), 0);
    e2e::Child traced(strace, {"-f", "-qq", "-o", trace, program}, {});
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(target).find("Up 0 days") != std::string::npos ||
                                            e2e::ReadBytes(target).find("Up 1 days") != std::string::npos; },
                               std::chrono::seconds(10)))
        << e2e::ReadBytes(target);
    // The daemon is the first process of the trace.
    std::ifstream lines(trace);
    pid_t daemon = 0;
    lines >> daemon;
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    static_cast<void>(traced.Wait());
    EXPECT_NE(e2e::ReadBytes(trace).find("sched_setscheduler(0, SCHED_IDLE"), std::string::npos);
    EXPECT_EQ(refusals(), "");
}

// The programs start no thread before their confinement: on a kernel that reports ABI 7 (strace
// answers the version query), where Landlock binds only the calling thread and those it starts,
// neither program says that a thread is outside, the daemon's signal thread included.
TEST(ConfinedPrograms, NoThreadIsStartedBeforeTheConfinement) {
    if (!ProbeConfinement().filesConfined) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    const std::string target = dir / "sig.txt";
    const std::string config = dir / "mervik.CFG";
    WriteConfigurationNaming(config, target);
    const std::vector<std::string> abi7 = {"-f", "-qq", "-o", "/dev/null", "-e",
                                           "inject=landlock_create_ruleset:retval=7:when=1"};
    for (const OneShotRun& c : OneShotRuns(target, config)) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(target, "Jane\r\nUp old UPTIMEMESSAGE\r\n");
        std::vector<std::string> args = abi7;
        args.insert(args.end(), c.run.begin(), c.run.end());
        RunResult result = e2e::Run(strace, args);
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        if (c.run.size() == 3 && c.run[1] == "--check") {
            EXPECT_NE(result.out.find("(Landlock ABI 7)"), std::string::npos) << result.out;
        }
    }
}

// Both programs close every descriptor they were started with above standard error, before the
// confinement: one left open would reach its file wherever that lies.
TEST(ConfinedPrograms, InheritedDescriptorsAreClosedAtTheStart) {
    if (!ProbeConfinement().filesConfined) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string strace = StracePath();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    e2e::TempDir dir;
    const std::string target = dir / "sig.txt";
    const std::string config = dir / "mervik.CFG";
    const std::string inherited = dir / "inherited.txt";
    const std::string trace = dir / "trace";
    WriteConfigurationNaming(config, target);
    e2e::WriteBytes(inherited, "", 0600);
    for (const OneShotRun& c : OneShotRuns(target, config)) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(target, "Up old UPTIMEMESSAGE\r\n");
        // strace itself runs with descriptor 3 open on the file, and so starts the program.
        std::vector<std::string> args = {"-c", "exec 3>>\"$0\"; exec \"$@\"", inherited, strace, "-qq", "-o", trace,
                                         "-e", "trace=close_range,fcntl,landlock_restrict_self,seccomp"};
        args.insert(args.end(), c.run.begin(), c.run.end());
        RunResult result = e2e::Run("/bin/sh", args);
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result) << result.out << result.err;
        const std::string calls = e2e::ReadBytes(trace);
        const std::size_t closed = calls.find("close_range(3, ");
        ASSERT_NE(closed, std::string::npos) << calls;
        EXPECT_LT(closed, calls.find("landlock_restrict_self(")) << calls;
    }
}

}  // namespace
