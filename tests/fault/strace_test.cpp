// SPDX-License-Identifier: ISC
// Faults from outside the programs: each built program run under strace, which makes one system
// call of a real run fail with an error (strace -e inject=CALL:error=ERRNO:when=N), for every file
// call of the run's own trace and each error the fault seam's table gives for the platform calls
// behind it. The rules are the seam suite's: the old bytes and exit 1, or the new bytes and exit 0,
// nothing else in the directory (a copy at the temporary name only where removing it failed), and
// the next run, without the fault, rewrites the file. close is not injected (strace skips the call,
// and the kernel frees a descriptor even when close fails), nor are the calls that are not file
// calls (memory, signals, clocks, the confinement): the seam's table has no errors for them.
#include "fault_support.h"
#include "harness.h"
#include "platform/seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The file calls of the platform, each with the seam operations it serves: the errors it is made
// to fail with are those of these operations.
struct CallRow {
    const char* call;
    std::vector<SeamOp> ops;
};

const std::vector<CallRow> callRows = {
    {"openat", {SeamOp::SysOpenReadAt, SeamOp::SysCreateUnnamed, SeamOp::SysCreateExclusiveAt,
                SeamOp::SysOpenDirectoryForLock}},
    {"openat2", {SeamOp::SysResolveName}},
    {"readlinkat", {SeamOp::SysResolveName}},
    {"newfstatat", {SeamOp::SysStatAt, SeamOp::SysStatOpen, SeamOp::SysStatName}},
    {"fstat", {SeamOp::SysStatOpen}},
    {"read", {SeamOp::SysRead}},
    {"pread64", {SeamOp::SysReadAt}},
    {"write", {SeamOp::SysWriteAll}},
    {"fsync", {SeamOp::SysSync}},
    {"sync_file_range", {SeamOp::SysStartWriteback}},
    {"faccessat2", {SeamOp::SysMayWriteAt, SeamOp::SysMayWriteDirectory, SeamOp::SysMayReadAt}},
    {"flock", {SeamOp::SysLockWithin}},
    {"fcntl", {SeamOp::SysDuplicate, SeamOp::SysTakeLease, SeamOp::SysLeaseHeld, SeamOp::SysReleaseLease}},
    {"linkat", {SeamOp::SysGiveName, SeamOp::SysLinkAt}},
    {"unlinkat", {SeamOp::SysEraseAt}},
    {"renameat2", {SeamOp::SysExchangeAt, SeamOp::SysReplaceAt, SeamOp::SysRenameNoReplaceAt}},
    {"ioctl", {SeamOp::SysDirectoryFlags, SeamOp::SysReadFlags}},
    {"flistxattr", {SeamOp::SysCopyAttributes, SeamOp::SysListAttributes}},
    {"fgetxattr", {SeamOp::SysCopyAttributes, SeamOp::SysReadAttribute}},
    {"fsetxattr", {SeamOp::SysCopyAttributes}},
    {"fchown", {SeamOp::SysCopyAttributes}},
    {"fchmod", {SeamOp::SysCopyAttributes}},
};

// Occurrences of a call injected: all of them up to this many, else the first two, one in the
// middle and the last, so that the case stays within seconds.
constexpr std::size_t occurrencesInFull = 4;

std::vector<int> ErrorsOf(const CallRow& row) {
    std::set<int> errors;
    for (SeamOp op : row.ops) {
        for (int error : SeamOperationOf(op).errors) errors.insert(error);
    }
    return {errors.begin(), errors.end()};
}

std::vector<std::size_t> Occurrences(std::size_t count) {
    if (count <= occurrencesInFull) {
        std::vector<std::size_t> all;
        for (std::size_t n = 1; n <= count; ++n) all.push_back(n);
        return all;
    }
    return {1, 2, (count + 1) / 2, count};
}

// strace's full path on PATH, or "" where it is not installed.
std::string StracePath() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The count of each call in the trace strace -f wrote ("PID call(...) = ..."; a call that another
// thread interrupted is counted at its start, not at its "resumed" line).
std::map<std::string, std::size_t> CountCalls(const std::string& tracePath) {
    std::map<std::string, std::size_t> counts;
    std::ifstream trace(tracePath);
    std::string line;
    while (std::getline(trace, line)) {
        std::istringstream words(line);
        std::string pid;
        std::string rest;
        words >> pid >> rest;
        if (rest.empty() || rest[0] == '<' || rest[0] == '+' || rest[0] == '-') continue;
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        ++counts[rest.substr(0, paren)];
    }
    return counts;
}

struct Program {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string newBytes;
    bool configRead;  // a fault while reading the configuration ends the run with exit code 2
    e2e::RunOptions options;
};

class StraceFaults : public ::testing::Test {
protected:
    void Fresh() {
        for (const std::string& name : e2e::ListDirectory(area)) std::remove((area + "/" + name).c_str());
        e2e::WriteBytes(file, oldBytes, 0644);
    }

    // Every file call of the program's run, failed in turn; the number of runs made.
    int InjectEvery(const Program& p) {
        Fresh();
        const std::string trace = dir / (std::string(p.name) + ".trace");
        std::vector<std::string> arguments = {"-f", "-qq", "-o", trace, p.program};
        arguments.insert(arguments.end(), p.arguments.begin(), p.arguments.end());
        e2e::RunResult clean = e2e::Run(strace, arguments, p.options);
        EXPECT_TRUE(clean.exited && clean.exitCode == 0) << e2e::Describe(clean);
        EXPECT_EQ(e2e::ReadBytes(file), p.newBytes) << "the run without faults";
        const std::map<std::string, std::size_t> counts = CountCalls(trace);
        int runs = 0;
        for (const CallRow& row : callRows) {
            auto found = counts.find(row.call);
            if (found == counts.end()) continue;
            for (std::size_t nth : Occurrences(found->second)) {
                for (int error : ErrorsOf(row)) {
                    const std::string inject = std::string("inject=") + row.call + ":error=" + strerrorname_np(error) +
                                               ":when=" + std::to_string(nth);
                    SCOPED_TRACE(std::string(p.name) + " " + inject);
                    Fresh();
                    std::vector<std::string> faulted = {"-f", "-qq", "-o", "/dev/null", "-e", inject, p.program};
                    faulted.insert(faulted.end(), p.arguments.begin(), p.arguments.end());
                    e2e::RunResult result = e2e::Run(strace, faulted, p.options);
                    ++runs;
                    const std::string bytes = e2e::ReadBytes(file);
                    const bool stamped = result.exited && result.exitCode == 0 && bytes == p.newBytes;
                    const bool left = result.exited && (result.exitCode == 1 || (p.configRead && result.exitCode == 2)) &&
                                      bytes == oldBytes;
                    leftRuns += left ? 1 : 0;
                    EXPECT_TRUE(stamped || left) << e2e::Describe(result) << "; the file holds " << bytes.size() << " bytes";
                    std::vector<std::string> names = e2e::ListDirectory(area);
                    if (std::strcmp(row.call, "unlinkat") == 0) names.erase(std::remove(names.begin(), names.end(), "sig.$$$"), names.end());
                    EXPECT_EQ(names, std::vector<std::string>{"sig.txt"});
                    std::remove((area + "/sig.$$$").c_str());
                    // The fault gone, the next run rewrites the file.
                    e2e::RunResult again = e2e::Run(p.program, p.arguments, p.options);
                    EXPECT_TRUE(again.exited && again.exitCode == 0) << e2e::Describe(again);
                    EXPECT_EQ(e2e::ReadBytes(file), p.newBytes);
                }
            }
        }
        return runs;
    }

    const std::string strace = StracePath();
    int leftRuns = 0;  // runs that left the file
    e2e::TempDir dir;
    const std::string area = dir / "area";
    const std::string file = area + "/sig.txt";
    const std::string oldBytes = "Jane\nUPTIMEMESSAGE Up 0\nmail\n";
};

// Whether the program names a dynamic loader (a PT_INTERP entry in its ELF program headers).
bool LinkedDynamically(const std::string& program) {
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + std::uint64_t{i} * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry)) return false;
        if (entry.p_type == PT_INTERP) return true;
    }
    return false;
}

TEST_F(StraceFaults, EveryFileCallOfARealRunFailsInTurn) {
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tools/install-packages installs it)";
    // The loader's own calls (opening and reading the shared libraries) come first in a dynamic
    // program's trace, and a failure there ends the run before the program starts (exit 127).
    if (LinkedDynamically(fault::xmervikProgram) || LinkedDynamically(fault::mervikProgram)) {
        GTEST_SKIP() << "the programs are linked dynamically: the loader's calls would be failed too (the "
                        "statically linked programs of the source build are the ones measured)";
    }
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    const std::string config = dir / "mervik.CFG";
    e2e::WriteBytes(config, "MESSAGETEXT=Up 1\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n", 0644);
    e2e::RunOptions format;
    format.setEnv = {"XMERVIK=[up]"};
    const Program programs[] = {
        {"xmervik", fault::xmervikProgram, {file}, "Jane\r\n[up] Up 0\r\nmail\r\n", false, format},
        {"mervik --once", fault::mervikProgram, {"--once", config}, "Jane\r\nUp 1\r\nmail\r\n", true, {}},
    };
    int runs = 0;
    for (const Program& p : programs) runs += InjectEvery(p);
    fault::Figure("strace faults: %d runs of xmervik and mervik --once, each with one file call of a real run failed "
                  "(%d left the file, the others stamped it); %d bad",
                  runs, leftRuns, fault::FailedChecks());
}

// The occurrence (1 for the first) of the call, among the calls of the run's first process in the
// trace whose line holds the text; 0 where there is none.
std::size_t OccurrenceOf(const std::string& tracePath, const std::string& call, const std::string& text) {
    std::ifstream trace(tracePath);
    std::string line;
    std::string firstPid;
    std::size_t seen = 0;
    while (std::getline(trace, line)) {
        std::istringstream words(line);
        std::string pid;
        std::string rest;
        words >> pid >> rest;
        if (firstPid.empty()) firstPid = pid;
        if (pid != firstPid || rest.rfind(call + "(", 0) != 0) continue;
        ++seen;
        if (line.find(text) != std::string::npos) return seen;
    }
    return 0;
}

// One call of a real run failed with an error the system gives for it: the run ends with its exit
// code and says, on standard error (standard output for the check's report), what the system
// said, never another cause; an open or a permission check that a signal interrupted is made
// again, and the run goes on as without the fault.
TEST_F(StraceFaults, EachFailedCallIsToldInTheSystemsWords) {
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tools/install-packages installs it)";
    if (LinkedDynamically(fault::xmervikProgram) || LinkedDynamically(fault::mervikProgram)) {
        GTEST_SKIP() << "the programs are linked dynamically: the loader's calls would be counted too";
    }
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    const std::string config = dir / "mervik.CFG";
    e2e::WriteBytes(config, "MESSAGETEXT=Up 1\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n", 0644);
    e2e::RunOptions format;
    format.setEnv = {"XMERVIK=[up]"};
    const std::string stamped = "Jane\r\n[up] Up 0\r\nmail\r\n";
    const std::string cycled = "Jane\r\nUp 1\r\nmail\r\n";
    struct Run { const char* name; std::string program; std::vector<std::string> arguments; e2e::RunOptions options; };
    const Run runs[] = {
        {"xmervik", fault::xmervikProgram, {file}, format},
        {"mervik --once", fault::mervikProgram, {"--once", config}, {}},
        {"mervik --check", fault::mervikProgram, {"--check", config}, {}},
    };
    std::map<std::string, std::string> traces;
    for (const Run& run : runs) {
        Fresh();
        traces[run.name] = dir / (std::string(run.name).substr(0, 7) + std::to_string(traces.size()) + ".trace");
        std::vector<std::string> arguments = {"-f", "-qq", "-o", traces[run.name], run.program};
        arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
        const e2e::RunResult clean = e2e::Run(strace, arguments, run.options);
        ASSERT_TRUE(clean.exited && clean.exitCode == 0) << run.name << ": " << e2e::Describe(clean);
    }
    const std::string leftFile = ": " + file + ": left as it was: ";
    const std::string leftTarget = "mervik: " + file + ": left alone: ";
    const std::string checked = file + ": left alone: ";
    struct Case {
        std::size_t run;      // in runs
        const char* call;
        std::string where;    // a text of the call's line in the clean trace: its first such call
        int error;
        int exitCode;
        std::string words;    // the line's end, or "" for a run as without the fault
    };
    const Case cases[] = {
        {0, "faccessat2", "sig.txt", EIO, 1, "xmervik" + leftFile + "could not be read: input/output error"},
        {0, "faccessat2", "sig.txt", ENOMEM, 1, "xmervik" + leftFile + "could not be read: out of memory"},
        {0, "faccessat2", "sig.txt", EINTR, 0, ""},
        {0, "faccessat2", "sig.txt", EROFS, 1, "xmervik" + leftFile + "read-only file system"},
        {0, "openat", "\"sig.txt\", O_RDONLY", EINTR, 0, ""},
        {0, "openat", "\"sig.txt\", O_RDONLY", ENOMEM, 1, "xmervik" + leftFile + "could not be read: out of memory"},
        {0, "openat", "O_TMPFILE", EINTR, 0, ""},
        {0, "openat", "O_TMPFILE", ENOSPC, 1, "xmervik" + leftFile + "disk full"},
        {0, "flock", "LOCK_EX", ENOLCK, 1, "xmervik" + leftFile + "no locks available"},
        {0, "read", "Jane", EIO, 1, "xmervik" + leftFile + "could not be read: input/output error"},
        {0, "write", "", ENOSPC, 1, "xmervik" + leftFile + "disk full"},
        {0, "fsync", "", EIO, 1, "xmervik" + leftFile + "input/output error"},
        {1, "openat", "mervik.CFG", EINTR, 0, ""},
        {1, "openat", "mervik.CFG", EACCES, 2, "mervik: " + config + ": cannot be read: permission denied"},
        {1, "read", "MESSAGETEXT", EIO, 2, "mervik: " + config + ": cannot be read: input/output error"},
        {1, "openat", "\"sig.txt\", O_RDONLY", EINTR, 0, ""},
        {1, "openat", "\"sig.txt\", O_RDONLY", EMFILE, 1, leftTarget + "too many open files"},
        {1, "faccessat2", "sig.txt", EIO, 1, leftTarget + "could not be read: input/output error"},
        {2, "read", "MESSAGETEXT", EIO, 2, config + ": cannot be read: input/output error"},
        {2, "faccessat2", "sig.txt", ENOMEM, 1, checked + "could not be read: out of memory"},
    };
    for (const Case& c : cases) {
        const Run& run = runs[c.run];
        const std::size_t nth = OccurrenceOf(traces[run.name], c.call, c.where);
        SCOPED_TRACE(std::string(run.name) + ": " + c.call + " #" + std::to_string(nth) + " (" + c.where + ") fails with " +
                     strerrorname_np(c.error));
        ASSERT_NE(nth, 0u) << "the call is in the clean run's trace";
        Fresh();
        std::vector<std::string> arguments = {"-f", "-qq", "-o", "/dev/null", "-e",
                                              std::string("inject=") + c.call + ":error=" + strerrorname_np(c.error) +
                                                  ":when=" + std::to_string(nth),
                                              run.program};
        arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
        const e2e::RunResult result = e2e::Run(strace, arguments, run.options);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        const bool check = c.run == 2;
        const std::string& told = check ? result.out : result.err;
        if (c.words.empty()) {
            EXPECT_EQ(told.find("left"), std::string::npos) << told;
            if (!check) {
                EXPECT_EQ(e2e::ReadBytes(file), c.run == 0 ? stamped : cycled);
            }
        } else {
            EXPECT_NE(told.find(c.words + "\n"), std::string::npos) << told;
            if (!check) {
                EXPECT_EQ(e2e::ReadBytes(file), oldBytes);
            }
        }
    }
}

// The stamper with two newfstatat calls in a row failed with EIO, at each place before the
// confinement: a fault that its second try meets too leaves the file for what failed (exit 1,
// "could not be read: input/output error"), never for the confinement's refusal that would follow
// from it ("not readable" for a file anyone may read).
TEST_F(StraceFaults, AFaultThatStaysAtTheStampersStartIsToldAsItself) {
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tools/install-packages installs it)";
    if (LinkedDynamically(fault::xmervikProgram)) {
        GTEST_SKIP() << "the stamper is linked dynamically: the loader's calls would be failed too";
    }
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    e2e::RunOptions format;
    format.setEnv = {"XMERVIK=[up]"};
    const std::string newBytes = "Jane\r\n[up] Up 0\r\nmail\r\n";
    Fresh();
    const std::string trace = dir / "stamper.trace";
    e2e::RunResult clean = e2e::Run(strace, {"-f", "-qq", "-o", trace, fault::xmervikProgram, file}, format);
    ASSERT_TRUE(clean.exited && clean.exitCode == 0) << e2e::Describe(clean);
    std::size_t beforeConfinement = 0;
    {
        std::ifstream lines(trace);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("PR_SET_NO_NEW_PRIVS") != std::string::npos || line.find("landlock_") != std::string::npos) break;
            if (line.find(" newfstatat(") != std::string::npos) ++beforeConfinement;
        }
    }
    ASSERT_GT(beforeConfinement, 1u);
    for (std::size_t nth = 1; nth < beforeConfinement; ++nth) {
        const std::string inject = "inject=newfstatat:error=EIO:when=" + std::to_string(nth) + ".." + std::to_string(nth + 1);
        SCOPED_TRACE(inject);
        Fresh();
        e2e::RunResult result = e2e::Run(strace, {"-f", "-qq", "-o", "/dev/null", "-e", inject, fault::xmervikProgram, file},
                                         format);
        const std::string bytes = e2e::ReadBytes(file);
        const bool stamped = result.exited && result.exitCode == 0 && bytes == newBytes;
        const bool left = result.exited && result.exitCode == 1 && bytes == oldBytes;
        EXPECT_TRUE(stamped || left) << e2e::Describe(result) << "; the file holds " << bytes.size() << " bytes";
        EXPECT_EQ(result.err.find("not readable"), std::string::npos) << result.err;
    }
}

// The daemon proper, under strace with one call failed: at its start each newfstatat before the
// confinement (the configuration's and the targets' directories, whose identity the confinement
// keeps for the whole run) with EIO, EACCES and ENOENT, and in its first cycle each flistxattr, on
// the file or on the copy, with EOPNOTSUPP (a file system that cannot list extended attributes
// holds none). Either the start fails with its reason (exit 2, the file as it was), or the daemon,
// running on, has the file current within a few cycles: no fault outlasts its cause.
TEST_F(StraceFaults, NoFaultOfTheRunningDaemonOutlastsItsCause) {
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tools/install-packages installs it)";
    if (LinkedDynamically(fault::mervikProgram)) {
        GTEST_SKIP() << "the daemon is linked dynamically: the loader's calls would be failed too";
    }
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    const std::string daemon = dir / "mervik";
    ASSERT_EQ(symlink(fault::mervikProgram.c_str(), daemon.c_str()), 0);
    e2e::WriteBytes(dir / "mervik.CFG", "MESSAGETEXT=Up 1\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + file + "\n",
                    0644);
    const std::string newBytes = "Jane\r\nUp 1\r\nmail\r\n";
    const auto current = [&] { return e2e::ReadBytes(file) == newBytes; };
    constexpr auto withinCycles = std::chrono::seconds(6);

    // The clean run's trace: the newfstatat calls before the confinement begins.
    Fresh();
    const std::string trace = dir / "daemon.trace";
    {
        e2e::Child clean(strace, {"-f", "-qq", "-o", trace, daemon}, {});
        ASSERT_TRUE(e2e::WaitUntil(current, withinCycles)) << "the run without faults";
        clean.Kill();
    }
    // And the first cycle's flistxattr calls, those before its exchange of names.
    std::size_t beforeConfinement = 0;
    std::size_t listingsOfTheFirstCycle = 0;
    {
        std::ifstream lines(trace);
        std::string line;
        bool confined = false;
        while (std::getline(lines, line)) {
            confined = confined || line.find("PR_SET_NO_NEW_PRIVS") != std::string::npos ||
                       line.find("landlock_") != std::string::npos;
            if (!confined && line.find(" newfstatat(") != std::string::npos) ++beforeConfinement;
            if (line.find(" flistxattr(") != std::string::npos) ++listingsOfTheFirstCycle;
            if (line.find(" renameat2(") != std::string::npos) break;
        }
    }
    ASSERT_GT(beforeConfinement, 0u);
    ASSERT_GT(listingsOfTheFirstCycle, 0u);
    struct Injection { std::string call; std::size_t nth; int error; };
    std::vector<Injection> injections;
    for (std::size_t nth = 1; nth <= beforeConfinement; ++nth) {
        for (int error : {EIO, EACCES, ENOENT}) injections.push_back({"newfstatat", nth, error});
    }
    for (std::size_t nth = 1; nth <= listingsOfTheFirstCycle; ++nth) injections.push_back({"flistxattr", nth, EOPNOTSUPP});

    int startsFailed = 0;
    for (const Injection& injection : injections) {
        const std::string inject = "inject=" + injection.call + ":error=" + strerrorname_np(injection.error) +
                                   ":when=" + std::to_string(injection.nth);
        SCOPED_TRACE(inject);
        Fresh();
        e2e::Child faulted(strace, {"-f", "-qq", "-o", "/dev/null", "-e", inject, daemon}, {});
        const bool madeCurrent = e2e::WaitUntil([&] { return current() || !faulted.Running(); }, withinCycles) && current();
        e2e::RunResult result = faulted.Kill();
        if (!madeCurrent) {
            ++startsFailed;
            EXPECT_TRUE(result.exited && result.exitCode == 2) << e2e::Describe(result) << "; the file holds "
                                                               << e2e::ReadBytes(file);
            EXPECT_FALSE(result.err.empty()) << "the start's reason";
            EXPECT_EQ(e2e::ReadBytes(file), oldBytes);
        }
    }
    fault::Figure("strace faults of the running daemon: %zu runs, each with one call of its start or of its first "
                  "cycle failed (%d ended at the start with the reason, the others had the file current); %d bad",
                  injections.size(), startsFailed, fault::FailedChecks());
}

}  // namespace
