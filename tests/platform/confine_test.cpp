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
        const bool everyThread = abi >= 8;
        std::ostringstream held;
        held << "abi " << abi << " files 1 every thread " << everyThread << " calls " << filtered
             << " no new privileges 1";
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
            // Without the filter, Landlock's own scope keeps signals within the process (ABI 6).
            EXPECT_EQ(lines["kill another process"], abi >= 6 ? "EPERM" : "ok");
        }
        // The forms the programs use stay allowed.
        EXPECT_EQ(lines["fcntl F_DUPFD_CLOEXEC"], "ok");
        EXPECT_EQ(lines["send on the connected socket"], "ok");
        EXPECT_EQ(lines["descriptor 3 at the start"], "EBADF");
        if (std::string(c.mode) == "daemon") {
            EXPECT_EQ(lines["idle priority"], "ok");
            EXPECT_EQ(lines["write outside from the worker"], denied);
            const bool threadBefore =
                std::find(c.options.begin(), c.options.end(), "--thread-before") != c.options.end();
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

}  // namespace
