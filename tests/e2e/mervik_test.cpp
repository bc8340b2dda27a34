// SPDX-License-Identifier: ISC
// The built mervik run as a daemon in fresh directories: its configuration file lies beside the
// name it is started under (a symbolic link to the built program), its targets beside that. What
// counts is the bytes on disk, the exit code or signal, and its standard output and error.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::RunOptions;
using e2e::RunResult;

const std::string mervikProgram = MERVIK_PATH;
constexpr std::chrono::milliseconds shortestTone{450};
constexpr std::chrono::milliseconds cycleWait{10000};
constexpr uid_t nobodyId = 65534;
constexpr uid_t thirdUserId = 4242;  // neither root, nor nobody, nor the owner of any file here
constexpr std::size_t daemonLineCapacity = 61440;

class Mervik : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir / "mervik";
        ASSERT_EQ(symlink(mervikProgram.c_str(), program.c_str()), 0);
    }
    // Writes the configuration file beside the program; StandardConfig gives the keys and the one
    // target sig.txt.
    void Configure(const std::string& body) { e2e::WriteBytes(dir / "mervik.CFG", body); }
    std::string StandardConfig(const std::string& interval = "1") {
        return "MESSAGETEXT=Up for %u days\nID-STRING=Up for\nUPDATEINTERVAL=" + interval +
               "\nOFFSETINDAYS=5\n" + (dir / "sig.txt") + "\n";
    }
    bool FileShows(const std::string& path, const std::string& bytes) {
        return e2e::WaitUntil([&] { return e2e::PathExists(path) && e2e::ReadBytes(path) == bytes; }, cycleWait);
    }

    e2e::TempDir dir;
    std::string program;
};

TEST_F(Mervik, RewritesItsFilesAtThePinnedUptime) {
    REQUIRE_ROOT("pin the uptime in a time namespace");
    REQUIRE_TIME_NAMESPACE();
    Configure(StandardConfig());
    e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
    RunOptions options;
    options.boottimeOffset = e2e::BoottimeOffsetFor((10 * 24 + 12) * 3600.0);
    e2e::Child daemon(program, {}, options);
    EXPECT_TRUE(FileShows(dir / "sig.txt", "Up for 15 days\r\n"))
        << e2e::ReadBytes(dir / "sig.txt");
    EXPECT_TRUE(daemon.Running()) << "the daemon stays resident";
    // Ended between rewrites: the new text shows at the exchange of names, a moment before the old
    // version is removed from the temporary name.
    e2e::DirectoryLock quiet(dir.Path());
    daemon.Signal(SIGTERM);
    RunResult result = daemon.Wait();
    EXPECT_EQ(result.signal, SIGTERM) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"mervik", "mervik.CFG", "sig.txt"}));
}

// How a row's configuration file is made: from its text (none when the text is empty), as a link to
// /dev/zero, or, as root only, as a third user's link to a valid configuration of root's; from its
// text, writable by the group; or, as root only, from its text as a third user's file.
enum class Made : std::uint8_t { FromText, LinkToZero, ForeignLink, GroupWritable, ForeignFile, SteeredTarget };

// A configuration error, the configuration that shows it and what --check says of it.
struct ConfigError {
    const char* name;
    std::string config;
    std::string report;  // the check's line, behind the configuration file's name
    Made made = Made::FromText;
};

std::vector<ConfigError> ConfigErrors(const std::string& dir) {
    const std::string target = dir + "/sig.txt";
    const std::string keys = "MESSAGETEXT=x\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n";
    const std::string notANumber = ": UPDATEINTERVAL is not a number (decimal digits only, no blanks): ";
    return {
        {"no configuration file", "", ": no such file or directory"},
        {"MESSAGETEXT missing", "ID-STRING=x\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n", ": no MESSAGETEXT line"},
        {"a key typo", "MESSAGETEXT=x\nUPDATEINTERVL=1\nOFFSETINDAYS=0\n" + target + "\n", ": no UPDATEINTERVAL line"},
        {"a number with a blank", "MESSAGETEXT=x\nUPDATEINTERVAL=1 \nOFFSETINDAYS=0\n" + target + "\n",
         ":2" + notANumber + "UPDATEINTERVAL=1 "},
        {"a number like 5s", "; every five seconds\r\nMESSAGETEXT=x\r\nUPDATEINTERVAL=5s\r\n", ":3" + notANumber + "UPDATEINTERVAL=5s"},
        {"control characters shown escaped", "MESSAGETEXT=x\nUPDATEINTERVAL=\t\x1b" "5\x7f\n", ":2" + notANumber + "UPDATEINTERVAL=\\x09\\x1B5\\x7F"},
        {"no file name", keys, ": no file name"},
        {"a missing target", keys + target + "\n" + dir + "/gone\n", ":5: no such file or directory: " + dir + "/gone"},
        {"a key line without =", "MESSAGETEXT=x\nUPDATEINTERVAL=1\n  OFFSETINDAYS 0\n" + target + "\n",
         ":3: OFFSETINDAYS without \"=\":   OFFSETINDAYS 0"},
        // The line's first 256 characters are a key line; its remainder, a file name of the same line.
        {"the remainder of a line longer than 256 characters",
         "MESSAGETEXT=" + std::string(244, 'a') + "tail\n" + keys + target + "\n", ":1: no such file or directory: tail"},
        {"two keys on one line", "MESSAGETEXT=x ID-STRING=y\n", ":1: a second key on one line: ID-STRING: MESSAGETEXT=x ID-STRING=y"},
        {"a file name holding a key name", keys + dir + "/offsetindays.txt\n",
         ":4: a file name may not hold the key name OFFSETINDAYS: " + dir + "/offsetindays.txt"},
        {"not a regular file", "", ": not a regular file", Made::LinkToZero},
        {"another user's link", keys + target + "\n", ": a symbolic link that is not followed (another user's)",
         Made::ForeignLink},
        {"writable by the group", keys + target + "\n",
         ": writable by others than its owner (chmod go-w " + dir + "/mervik.CFG)", Made::GroupWritable},
        {"planted by another user", keys + target + "\n", ": owned by another user than the runner and root",
         Made::ForeignFile},
        {"names itself", keys + dir + "/mervik.CFG\n", ":4: the configuration file itself: " + dir + "/mervik.CFG"},
        {"names another's temporary name", keys + dir + "/note.txt\n" + dir + "/note.$$$\n",
         ":5: the temporary name of another named file: " + dir + "/note.$$$"},
        // As root: the target is another user's link to that user's file in a shared sticky
        // directory, which the confinement would then cover.
        {"another user's link into a directory not that user's", keys + dir + "/bobs/sig.txt\n",
         ":4: another user's symbolic link into a directory that user does not own: " + dir + "/bobs/sig.txt",
         Made::SteeredTarget},
    };
}

// DIR/shared, sticky and writable by all, root's, holding another user's file; DIR/HOME, that
// user's, holding its link NAME to the file.
void MakeSteeredTarget(const std::string& dir, const std::string& home, const std::string& name) {
    const std::string shared = dir + "/shared";
    const std::string own = dir + "/" + home;
    if (!e2e::PathExists(shared)) {
        EXPECT_EQ(mkdir(shared.c_str(), 0777), 0);
        EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
        e2e::WriteBytes(shared + "/bob.txt", "Up for ever\n");
        EXPECT_EQ(chown((shared + "/bob.txt").c_str(), thirdUserId, thirdUserId), 0);
    }
    EXPECT_EQ(mkdir(own.c_str(), 0755), 0);
    EXPECT_EQ(chown(own.c_str(), thirdUserId, thirdUserId), 0);
    EXPECT_EQ(symlink("../shared/bob.txt", (own + "/" + name).c_str()), 0);
    EXPECT_EQ(lchown((own + "/" + name).c_str(), thirdUserId, thirdUserId), 0);
}

class MervikConfigErrors : public Mervik {
protected:
    // The row's configuration, its target and the target's namesake that a row names. False for a
    // row that needs root, without root.
    bool Prepare(const ConfigError& c) {
        const std::string config = dir / "mervik.CFG";
        ::unlink(config.c_str());
        if (c.made == Made::LinkToZero) {
            EXPECT_EQ(symlink("/dev/zero", config.c_str()), 0);
        } else if (c.made == Made::FromText && !c.config.empty()) {
            Configure(c.config);
        } else if (c.made == Made::ForeignLink) {
            if (!e2e::IsRoot()) return false;
            e2e::WriteBytes(dir / "root.CFG", c.config, 0600);
            EXPECT_EQ(symlink("root.CFG", config.c_str()), 0);
            EXPECT_EQ(lchown(config.c_str(), thirdUserId, thirdUserId), 0);
        } else if (c.made == Made::GroupWritable) {
            e2e::WriteBytes(config, c.config, 0664);
        } else if (c.made == Made::ForeignFile) {
            if (!e2e::IsRoot()) return false;
            e2e::WriteBytes(config, c.config, 0644);
            EXPECT_EQ(chown(config.c_str(), thirdUserId, thirdUserId), 0);
        } else if (c.made == Made::SteeredTarget) {
            if (!e2e::IsRoot()) return false;
            Configure(c.config);
            MakeSteeredTarget(dir.Path(), "bobs", "sig.txt");
        }
        e2e::WriteBytes(dir / "note.txt", "Up for ever\n");
        e2e::WriteBytes(dir / "note.$$$", "Up for ever\n");
        e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
        e2e::WriteBytes(dir / "offsetindays.txt", "Up for ever\n");
        return true;
    }
    void ExpectUntouched() {
        EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "Up for ever\n");
        EXPECT_FALSE(e2e::PathExists(dir / "sig.$$$"));
    }
};

TEST_F(MervikConfigErrors, SoundTheToneAndExit2) {
    for (const ConfigError& c : ConfigErrors(dir.Path())) {
        SCOPED_TRACE(c.name);
        if (!Prepare(c)) continue;
        RunResult result = e2e::Run(program, {});
        EXPECT_TRUE(result.exited && result.exitCode == 2) << e2e::Describe(result);
        EXPECT_EQ(result.out, "");
        // The check's line, behind the program's name.
        EXPECT_EQ(result.err, "mervik: " + (dir / "mervik.CFG") + c.report + "\n");
        EXPECT_GE(result.elapsed, shortestTone);
        ExpectUntouched();
    }
}

TEST_F(MervikConfigErrors, CheckNamesTheFirstErrorAndExits2) {
    for (const ConfigError& c : ConfigErrors(dir.Path())) {
        SCOPED_TRACE(c.name);
        if (!Prepare(c)) continue;
        RunResult result = e2e::Run(program, {"--check"});
        EXPECT_TRUE(result.exited && result.exitCode == 2) << e2e::Describe(result);
        EXPECT_EQ(result.out, (dir / "mervik.CFG") + c.report + "\n");
        EXPECT_EQ(result.err, "");
        ExpectUntouched();
    }
}

// The check's last line: what the daemon would give up at its start on this system.
const std::regex confinementLine(
    "confinement: (files beneath the targets' directories \\(Landlock ABI [1-9][0-9]*\\)|files not confined "
    "\\(the kernel has no Landlock\\)), system calls (filtered|not filtered \\([a-z ]+\\))\n");

// What --check says of a rewritable file in the directory: whether the file system there grants
// the runner a read lease, tried on a file of its own.
std::string Rewritten(const std::string& name, const std::string& dir) {
    const std::string probe = dir + "/lease-probe";
    e2e::WriteBytes(probe, "");
    int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool leased = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    std::string line = name + ": rewritten";
    if (leased) return line + ", guarded by a lease\n";
    return line + ", not guarded by a lease: " +
           (error == EACCES ? "another user's file (the runner lacks CAP_LEASE)"
                            : "the file system grants none (or leases are disabled)") + "\n";
}

// One target of each kind; nothing on disk changes, and a FIFO without a writer makes no one wait.
TEST_F(Mervik, CheckShowsTheValuesAndWhatEachFileWouldGet) {
    const std::string values = "MESSAGETEXT=Up for %u days\nID-STRING=Up for\nUPDATEINTERVAL=1\nOFFSETINDAYS=5\n";
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "shut").c_str(), 0755), 0);
    e2e::WriteBytes(dir / "shut/sig.txt", "Up for ever\n");
    ASSERT_EQ(chmod((dir / "shut").c_str(), 0555), 0);
    e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
    e2e::WriteBytes(dir / "fixed.txt", "Up for ever\n", 0444);
    e2e::WriteBytes(dir / "long.txt", std::string(daemonLineCapacity, 'x') + "\nUp for ever\n");
    std::string someLeftAlone =
        Rewritten("sig.txt", dir.Path()) +
        "folder: left alone: not a regular file\n"
        "pipe: left alone: not a regular file\n"
        "fixed.txt: left alone: not writable\n"
        "shut/sig.txt: left alone: its directory is not writable\n"
        "long.txt: left alone: a line of 61440 characters or more\n";
    std::vector<std::string> targets = {"sig.txt", "folder", "pipe", "fixed.txt", "shut/sig.txt", "long.txt"};
    // The superuser may write any directory: as root, the check runs as nobody, who owns the files,
    // and a link of a third user is one that nobody does not follow.
    RunOptions options;
    if (e2e::IsRoot()) {
        ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
        for (const char* name : {"sig.txt", "fixed.txt", "shut/sig.txt", "long.txt"}) {
            ASSERT_EQ(chown((dir / name).c_str(), nobodyId, nobodyId), 0);
        }
        ASSERT_EQ(symlink("sig.txt", (dir / "link.txt").c_str()), 0);
        ASSERT_EQ(lchown((dir / "link.txt").c_str(), thirdUserId, thirdUserId), 0);
        someLeftAlone += "link.txt: left alone: a symbolic link that is not followed (another user's)\n";
        targets.push_back("link.txt");
        // Root's file that nobody may write: the copy, nobody's, could not be given root as owner.
        e2e::WriteBytes(dir / "roots.txt", "Up for ever\n", 0666);
        ASSERT_EQ(chmod((dir / "roots.txt").c_str(), 0666), 0);
        someLeftAlone += "roots.txt: left alone: the owner, mode, ACL or attributes could not be kept\n";
        targets.push_back("roots.txt");
        // Nobody may write it but not read it.
        e2e::WriteBytes(dir / "unreadable.txt", "Up for ever\n", 0200);
        ASSERT_EQ(chmod((dir / "unreadable.txt").c_str(), 0200), 0);
        ASSERT_EQ(chown((dir / "unreadable.txt").c_str(), nobodyId, nobodyId), 0);
        someLeftAlone += "unreadable.txt: left alone: not readable\n";
        targets.push_back("unreadable.txt");
        options.asNobody = true;
    }
    struct Case { const char* name; std::vector<std::string> targets; std::string shown; int exitCode; };
    const Case cases[] = {
        {"every file rewritable", {"sig.txt"}, Rewritten("sig.txt", dir.Path()), 0},
        {"some left alone", targets, someLeftAlone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = values;
        for (const std::string& target : c.targets) config += dir / target + "\n";
        Configure(config);
        RunResult result = e2e::Run(program, {"--check"}, options);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        std::string shown;
        for (std::size_t start = 0; start < c.shown.size();) {
            std::size_t end = c.shown.find('\n', start) + 1;
            shown += dir / c.shown.substr(start, end - start);
            start = end;
        }
        const std::string confinement = result.out.substr(std::min(result.out.size(), values.size() + shown.size()));
        EXPECT_EQ(result.out.substr(0, values.size() + shown.size()), values + shown);
        EXPECT_TRUE(std::regex_match(confinement, confinementLine)) << confinement;
        EXPECT_EQ(result.err, "");
    }
    chmod((dir / "shut").c_str(), 0755);
    EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "Up for ever\n");
    std::vector<std::string> names = {"fixed.txt", "folder", "long.txt", "mervik", "mervik.CFG", "pipe", "shut", "sig.txt"};
    if (e2e::IsRoot()) {
        names = {"fixed.txt", "folder", "link.txt", "long.txt", "mervik", "mervik.CFG", "pipe", "roots.txt", "shut",
                 "sig.txt", "unreadable.txt"};
    }
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), names);
    EXPECT_EQ(e2e::ListDirectory(dir / "shut"), std::vector<std::string>{"sig.txt"});
}

// The first argument may be an option; what follows it is ignored. Any other argument is ignored too.
// A refused command line names its fault on standard error, with the way to the help.
TEST_F(Mervik, OptionsAndTheirExitCodes) {
    struct Case { const char* name; std::vector<std::string> args; int exitCode; std::string outStart; std::string err; };
    const std::string tryHelp = "Try 'mervik --help' for more information.\n";
    const Case cases[] = {
        {"--help", {"--help", "x"}, 0, "Usage: mervik\n", ""},
        {"-h", {"-h"}, 0, "Usage: mervik\n", ""},
        {"--version", {"--version"}, 0, "mervik " MERVIK_VERSION "\nCopyright (c) 2026 The mervik developers\nLicense ISC", ""},
        {"-V", {"-V"}, 0, "mervik " MERVIK_VERSION "\n", ""},
        {"an unknown option", {"-x"}, 2, "", "mervik: unknown option -- x\n" + tryHelp},
        {"an abbreviation", {"--vers"}, 2, "", "mervik: unrecognized option '--vers'\n" + tryHelp},
        {"--check after another argument is no option", {"sig.txt", "--check"}, 2, "",
         "mervik: " + (dir / "mervik.CFG") + ": no such file or directory\n"},
        {"an option cut to 128 characters", {"--help" + std::string(130, 'p')}, 2, "",
         "mervik: unrecognized option '--help" + std::string(122, 'p') + "'\n" + tryHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = e2e::Run(program, c.args);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        EXPECT_EQ(result.out.substr(0, c.outStart.size()), c.outStart);
        if (c.outStart.empty()) {
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(result.err, c.err);
        if (c.exitCode == 2) {
            EXPECT_GE(result.elapsed, shortestTone);
        }
    }
}

TEST_F(Mervik, AProgramNameLongerThan128CharactersIsRefused) {
    // Cut to 128 characters, the name would choose the configuration file of another name.
    std::string longName = dir / std::string(140, 'm');
    std::string cutName = longName.substr(0, 128);
    ASSERT_EQ(symlink(mervikProgram.c_str(), longName.c_str()), 0);
    e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
    e2e::WriteBytes(cutName + ".CFG", StandardConfig());
    RunResult result = e2e::Run(longName, {});
    EXPECT_TRUE(result.exited && result.exitCode == 2) << e2e::Describe(result);
    EXPECT_EQ(result.err, "mervik: the program's name is longer than 128 characters\n");
    EXPECT_GE(result.elapsed, shortestTone);
    EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "Up for ever\n");
}

// An interrupt ends the daemon with "^C" and exit code 3; a termination or hangup ends it by the
// signal itself. Each run waits for the first rewrite, by which time the handling is in place.
TEST_F(Mervik, SignalsEndTheDaemon) {
    struct Case { int signalNumber; bool byExitCode3; const char* err; };
    constexpr Case cases[] = {
        {SIGINT, true, "^C"}, {SIGQUIT, true, "^C"}, {SIGTERM, false, ""}, {SIGHUP, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signalNumber));
        Configure(StandardConfig());
        e2e::WriteBytes(dir / "sig.txt", "a\n");
        e2e::Child daemon(program, {}, {});
        ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "sig.txt").find("Up for") != std::string::npos; }, cycleWait));
        daemon.Signal(c.signalNumber);
        RunResult result = daemon.Wait();
        if (c.byExitCode3) {
            EXPECT_TRUE(result.exited && result.exitCode == 3) << e2e::Describe(result);
        } else {
            EXPECT_EQ(result.signal, c.signalNumber) << e2e::Describe(result);
        }
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(Mervik, ATargetDeletedWhileRunningIsSkippedAndTheOthersGoOn) {
    // The milliseconds change every cycle, so each rewrite of the kept file shows.
    Configure("MESSAGETEXT=Up %u %u %u %u %3u\nID-STRING=Up \nUPDATEINTERVAL=0\nOFFSETINDAYS=0\n" + (dir / "gone.txt") + "\n" +
              (dir / "kept.txt") + "\n");
    e2e::WriteBytes(dir / "gone.txt", "x\n");
    e2e::WriteBytes(dir / "kept.txt", "y\n");
    e2e::Child daemon(program, {}, {});
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "kept.txt").find("Up ") != std::string::npos; }, cycleWait));
    ASSERT_EQ(::unlink((dir / "gone.txt").c_str()), 0);
    e2e::SleepMs(100);
    std::string before = e2e::ReadBytes(dir / "kept.txt");
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "kept.txt") != before; }, cycleWait));
    EXPECT_FALSE(e2e::PathExists(dir / "gone.txt")) << "no empty file is made in place of a deleted target";
    EXPECT_TRUE(daemon.Running());
    daemon.Signal(SIGTERM);
    daemon.Wait();
    EXPECT_EQ(e2e::ReadBytes(dir / "kept.txt").substr(0, 5), "y\r\nUp");
}

// The daemon confines itself once it has read its configuration: no gain of privileges, the
// system-call filter (not in the sanitizer build) and, beneath its targets' directories as they
// were at the start, the files. A target whose directory is replaced at its name afterwards is left
// alone, while the other target is kept current.
TEST_F(Mervik, ConfinedBeneathTheDirectoriesOfItsTargetsAtTheStart) {
    ASSERT_EQ(mkdir((dir / "moved").c_str(), 0755), 0);
    Configure("MESSAGETEXT=Up %u %u %u %u %3u\nID-STRING=Up \nUPDATEINTERVAL=0\nOFFSETINDAYS=0\n" + (dir / "moved/sig.txt") +
              "\n" + (dir / "kept.txt") + "\n");
    e2e::WriteBytes(dir / "moved/sig.txt", "x\n");
    e2e::WriteBytes(dir / "kept.txt", "y\n");
    e2e::Child daemon(program, {}, {});
    ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "moved/sig.txt").find("Up ") != std::string::npos; }, cycleWait));
    const std::string status = e2e::ReadBytes("/proc/" + std::to_string(daemon.Pid()) + "/status");
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
#if defined(MERVIK_SANITIZE)
    EXPECT_NE(status.find("\nSeccomp:\t0\n"), std::string::npos) << "the sanitizer build installs no filter\n" << status;
#else
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
#endif
    ASSERT_EQ(rename((dir / "moved").c_str(), (dir / "before").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "moved").c_str(), 0755), 0);
    e2e::WriteBytes(dir / "moved/sig.txt", "z\n");
    std::string before = e2e::ReadBytes(dir / "kept.txt");
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "kept.txt") != before; }, cycleWait));
    before = e2e::ReadBytes(dir / "kept.txt");
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "kept.txt") != before; }, cycleWait));
    EXPECT_TRUE(daemon.Running());
    daemon.Signal(SIGTERM);
    daemon.Wait();
    EXPECT_EQ(e2e::ReadBytes(dir / "moved/sig.txt"), "z\n");
    EXPECT_EQ(e2e::ListDirectory(dir / "moved"), std::vector<std::string>{"sig.txt"});
}

// --check CONFIG checks that file, with relative target names counted from the current directory;
// a valid configuration that surely does not do what is meant gets a warning and exit code 1.
TEST_F(Mervik, CheckOfANamedConfigurationAndItsWarnings) {
    const std::string keys = "UPDATEINTERVAL=1\nOFFSETINDAYS=0\n";
    const std::string tryHelp = "Try 'mervik --help' for more information.\n";
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "sig.txt\n";
    struct Case {
        const char* name;
        std::string config;    // written to other.CFG; empty: no such file
        std::vector<std::string> args;
        int exitCode;
        std::string outTail;   // what stdout holds behind the four values; "" with no values
        std::string err;
    };
    const std::string rewritten = Rewritten("sig.txt", dir.Path());
    const std::string growth = ": warning: the message does not contain the ID-STRING: every cycle adds one more message line to each file\n";
    const std::string ctrlZ = ": warning: MESSAGETEXT can make a Ctrl-Z (a %c or %s conversion, an escape such as "
                              "\\26): a file is left in every cycle whose message holds one\n";
    const Case cases[] = {
        {"in order", "MESSAGETEXT=Up for %u days\nID-STRING=Up for\n" + keys + "sig.txt\n", {"--check", "other.CFG"}, 0,
         rewritten, ""},
        {"the marker in another letter case", "MESSAGETEXT=Up for %u days\nID-STRING=Up For\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 1, rewritten + "other.CFG" + growth, ""},
        {"no marker", "MESSAGETEXT=Up for %u days\n" + keys + "sig.txt\n", {"--check", "other.CFG"}, 1,
         rewritten + "other.CFG: warning: no ID-STRING: every cycle adds one more message line to each file\n", ""},
        {"a second message line without the marker", "MESSAGETEXT=Up for %u days\\nbye\nID-STRING=Up for\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 1,
         rewritten + "other.CFG: warning: a line of the message does not contain the ID-STRING: every cycle adds it once more to each file\n", ""},
        {"a line end by its code", "MESSAGETEXT=Up for %u days\\10\nID-STRING=Up for\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 1,
         rewritten + "other.CFG: warning: a line of the message does not contain the ID-STRING: every cycle adds it once more to each file\n", ""},
        {"both message lines marked", "MESSAGETEXT=Up for %u days\\nUp for ever\nID-STRING=Up for\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 0, rewritten, ""},
        {"eleven names", "MESSAGETEXT=Up for %u days\nID-STRING=Up for\n" + keys + eleven, {"--check", "other.CFG"}, 1,
         [&] { std::string t; for (int i = 0; i < 10; ++i) t += rewritten; return t; }() +
             "other.CFG:15: warning: ignored: only ten files: sig.txt\n", ""},
        {"a script", "MESSAGETEXT=Up for %u days\nID-STRING=Up for\n" + keys + "script\n", {"--check", "other.CFG"}, 1,
         "script: left alone: a script (#!)\n", ""},
        {"a message that holds a Ctrl-Z", "MESSAGETEXT=Up for %u days\\26\nID-STRING=Up for\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 1,
         "sig.txt: left alone: the message holds a Ctrl-Z\nother.CFG" + ctrlZ, ""},
        {"a %c of the hours cannot", "MESSAGETEXT=Up for %u days %c\nID-STRING=Up for\n" + keys + "sig.txt\n",
         {"--check", "other.CFG"}, 0, rewritten, ""},
        {"a zero byte ends the message", "MESSAGETEXT=Up for %u days\\0\\26 ignored\nID-STRING=Up for\n" + keys +
         "sig.txt\n", {"--check", "other.CFG"}, 0,
         rewritten + "other.CFG: note: MESSAGETEXT makes a zero byte (an escape such as \\0): the message ends "
         "there\n", ""},
        {"no such configuration", "", {"--check", "other.CFG"}, 2, "other.CFG: no such file or directory\n", ""},
        {"a name longer than 128 characters", "", {"--check", std::string(129, 'c')}, 2, "",
         "mervik: name longer than 128 characters\n" + tryHelp},
        {"one name too many", "", {"--check", "other.CFG", "more"}, 2, "", "mervik: extra operand 'more'\n" + tryHelp},
    };
    e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
    e2e::WriteBytes(dir / "script", "#!/bin/sh\n", 0755);
    RunOptions options;
    options.workDir = dir.Path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / "other.CFG").c_str());
        if (!c.config.empty()) e2e::WriteBytes(dir / "other.CFG", c.config);
        RunResult result = e2e::Run(program, c.args, options);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        std::size_t values = result.out.find("OFFSETINDAYS=0\n");
        std::string tail = values == std::string::npos ? result.out : result.out.substr(values + 15);
        // The line on the confinement depends on the kernel, not on the configuration.
        std::size_t confinement = tail.find("confinement: ");
        if (confinement != std::string::npos) tail.erase(confinement, tail.find('\n', confinement) + 1 - confinement);
        EXPECT_EQ(tail, c.outTail);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "Up for ever\n");
}

// --check formats the message as a cycle at that moment would and gives the cycle's verdict: at 26
// days "%c" makes a Ctrl-Z, which --once then meets; at 27 days both write.
TEST_F(Mervik, CheckPredictsAMessageThatHoldsACtrlZ) {
    REQUIRE_ROOT("pin the uptime in a time namespace");
    REQUIRE_TIME_NAMESPACE();
    Configure("MESSAGETEXT=Up %c\nID-STRING=Up \nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + (dir / "sig.txt") + "\n");
    struct Case { int days; const char* verdict; int onceExit; std::string after; };
    const Case cases[] = {
        {26, ": left alone: the message holds a Ctrl-Z\n", 1, "Up 0\n"},
        {27, ": rewritten", 0, "Up \x1B\r\n"},  // and whether a lease guards it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        e2e::WriteBytes(dir / "sig.txt", "Up 0\n");
        RunOptions options;
        options.boottimeOffset = e2e::BoottimeOffsetFor((c.days * 24 + 1) * 3600.0);
        RunResult check = e2e::Run(program, {"--check"}, options);
        EXPECT_NE(check.out.find((dir / "sig.txt") + c.verdict), std::string::npos) << check.out;
        RunResult once = e2e::Run(program, {"--once"}, options);
        EXPECT_TRUE(once.exited && once.exitCode == c.onceExit) << e2e::Describe(once);
        EXPECT_EQ(once.err, c.onceExit == 0 ? "" : "mervik: " + (dir / "sig.txt") + c.verdict);
        EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), c.after);
    }
}

// --once: one cycle over every file, then the end; each file left alone is named on standard error.
TEST_F(Mervik, OnceRunsOneCycle) {
    const std::string keys = "MESSAGETEXT=Up for %u days\nID-STRING=Up for\nUPDATEINTERVAL=1\nOFFSETINDAYS=5\n";
    struct Case { const char* name; std::string targets; int exitCode; std::string err; const char* sig; };
    const Case cases[] = {
        {"every file rewritten", "sig.txt\n", 0, "", "Up for 5 days\r\n"},
        {"one left alone", "fixed.txt\nsig.txt\n", 1, "mervik: fixed.txt: left alone: not writable\n", "Up for 5 days\r\n"},
        {"a script", "script\nsig.txt\n", 1, "mervik: script: left alone: a script (#!)\n", "Up for 5 days\r\n"},
        {"a configuration error", "UPDATEINTERVAL=x\nsig.txt\n", 2,
         "mervik: other.CFG:5: UPDATEINTERVAL is not a number (decimal digits only, no blanks): UPDATEINTERVAL=x\n",
         "Up for ever\n"},
    };
    RunOptions options;
    options.workDir = dir.Path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(dir / "sig.txt", "Up for ever\n");
        // The last case's read-only file is made anew: a runner other than root may not open it.
        unlink((dir / "fixed.txt").c_str());
        e2e::WriteBytes(dir / "fixed.txt", "Up for ever\n", 0444);
        e2e::WriteBytes(dir / "script", "#!/bin/sh\necho Up for ever\n", 0755);
        e2e::WriteBytes(dir / "other.CFG", keys + c.targets);
        RunResult result = e2e::Run(program, {"--once", "other.CFG"}, options);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), c.sig);
        EXPECT_EQ(e2e::ReadBytes(dir / "fixed.txt"), "Up for ever\n");
        EXPECT_EQ(e2e::ReadBytes(dir / "script"), "#!/bin/sh\necho Up for ever\n");
    }
}

// A datagram socket of the test's own, listening as a service manager does at $NOTIFY_SOCKET: a
// path, or "@" and an abstract name.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("cannot listen at " + name);
        }
    }
    ~NotifySocket() { close(fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram; "" when none comes within the time.
    std::string Receive(std::chrono::milliseconds timeout) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    }
    // Receives until a datagram is the text; false when none is within the time.
    bool Await(const std::string& text, std::chrono::milliseconds timeout, std::vector<std::string>& seen) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string got = Receive(std::chrono::milliseconds(200));
            if (got.empty()) continue;
            seen.push_back(got);
            if (got == text) return true;
        }
        return false;
    }

private:
    int fd = -1;
};

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += "[" + text + "] ";
    return all;
}

// Under a service manager the daemon says it is ready, and sends the files' status after its first
// cycle and at each change, never again unchanged. A file made read-only while it runs gets one
// line on standard error, and one more when it is rewritten again, never one per cycle; where
// standard error is the journal, each line carries its priority.
TEST_F(Mervik, TellsTheServiceManagerAndStandardErrorWhatChanges) {
    struct Case { const char* name; std::string socket; bool journal; };
    const Case cases[] = {
        {"a path", dir / "notify", false},
        {"an abstract name", "@mervik-test-" + std::to_string(getpid()), true},
    };
    const std::string sig = dir / "sig.txt";
    Configure("MESSAGETEXT=Up %u %u %u %u %3u\nID-STRING=Up \nUPDATEINTERVAL=0\nOFFSETINDAYS=0\n" + sig + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(sig, "Up for ever\n", 0644);
        NotifySocket manager(c.socket);
        RunOptions options;
        options.setEnv = {"NOTIFY_SOCKET=" + c.socket};
        // The shell names the pipe of standard error as the journal's stream, as systemd would.
        const std::string script = c.journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\""
                                             : "exec \"$0\"";
        e2e::Child daemon("/bin/sh", {"-c", script, program}, options);
        // The worker's first status and the start-up's READY=1 may come in either order.
        std::vector<std::string> seen;
        EXPECT_TRUE(manager.Await("READY=1", cycleWait, seen)) << Joined(seen);
        if (std::find(seen.begin(), seen.end(), "STATUS=1 file: 1 current") == seen.end()) {
            EXPECT_TRUE(manager.Await("STATUS=1 file: 1 current", cycleWait, seen)) << Joined(seen);
        }
        // Cycles that change no file's state send nothing: two more rewrites (the message has
        // milliseconds), and the first cycle's status is the only one.
        std::string bytes = e2e::ReadBytes(sig);
        for (int rewrites = 0; rewrites < 2; ++rewrites) {
            ASSERT_TRUE(e2e::WaitUntil([&] {
                std::string now = e2e::ReadBytes(sig);
                if (now == bytes) return false;
                bytes = now;
                return true;
            }, cycleWait));
        }
        EXPECT_EQ(manager.Receive(std::chrono::milliseconds(0)), "") << "a status sent again unchanged";
        seen.clear();
        ASSERT_EQ(chmod(sig.c_str(), 0444), 0);
        EXPECT_TRUE(manager.Await("STATUS=1 file: 0 current, 1 left alone: " + sig + ": not writable", cycleWait, seen))
            << Joined(seen);
        e2e::SleepMs(200);  // cycles meanwhile say nothing new
        ASSERT_EQ(chmod(sig.c_str(), 0644), 0);
        seen.clear();
        EXPECT_TRUE(manager.Await("STATUS=1 file: 1 current", cycleWait, seen)) << Joined(seen);
        daemon.Signal(SIGTERM);
        RunResult result = daemon.Wait();
        EXPECT_EQ(result.signal, SIGTERM) << e2e::Describe(result);
        const std::string warning = c.journal ? "<4>" : "";
        const std::string notice = c.journal ? "<6>" : "";
        EXPECT_EQ(result.err, warning + "mervik: " + sig + ": left alone: not writable\n" + notice + "mervik: " + sig +
                                  ": rewritten again\n");
        EXPECT_EQ(result.out, "");
    }
}

// Standard error that no one reads (a full pipe) costs the daemon its lines, never its work: a
// file made read-only and writable again is rewritten again, and the status tells its state.
TEST_F(Mervik, AStandardErrorNoOneReadsNeverStopsTheRewriting) {
    const std::string sig = dir / "sig.txt";
    const std::string fifo = dir / "stderr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    Configure("MESSAGETEXT=Up %u %u %u %u %3u\nID-STRING=Up \nUPDATEINTERVAL=0\nOFFSETINDAYS=0\n" + sig + "\n");
    e2e::WriteBytes(sig, "Up for ever\n", 0644);
    const std::string socket = dir / "notify";
    NotifySocket manager(socket);
    RunOptions options;
    options.setEnv = {"NOTIFY_SOCKET=" + socket};
    e2e::Child daemon("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", program, fifo}, options);
    std::vector<std::string> seen;
    EXPECT_TRUE(manager.Await("STATUS=1 file: 1 current", cycleWait, seen)) << Joined(seen);
    ASSERT_EQ(chmod(sig.c_str(), 0444), 0);
    EXPECT_TRUE(manager.Await("STATUS=1 file: 0 current, 1 left alone: " + sig + ": not writable", cycleWait, seen))
        << Joined(seen);
    ASSERT_EQ(chmod(sig.c_str(), 0644), 0);
    std::string before = e2e::ReadBytes(sig);
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(sig) != before; }, cycleWait)) << "rewritten again";
    EXPECT_TRUE(daemon.Running());
    daemon.Signal(SIGTERM);
    daemon.Wait();
    close(reader);
}

}  // namespace
