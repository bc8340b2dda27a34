// SPDX-License-Identifier: ISC
// The built xmervik run on files in fresh directories: the bytes it leaves on disk, its exit code,
// its standard output and error. Tests that pin the uptime, run as another user or mount a small
// file system need root and say so when they skip.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::RunOptions;
using e2e::RunResult;
using namespace std::string_literals;

const std::string xmervik = XMERVIK_PATH;
const std::string dataDir = TEST_DATA_DIR;

constexpr std::size_t lineCapacity = 61440;
constexpr std::uint32_t nobodyId = 65534;
// The tone of a refused command line lasts 500 ms whatever device sounds it; a run that ends much
// sooner sounded none.
constexpr std::chrono::milliseconds shortestTone{450};

// A format without conversions: the message does not depend on the uptime.
RunOptions Format(const std::string& format) {
    RunOptions options;
    options.setEnv = {"XMERVIK=" + format};
    return options;
}

// The built-in format, with the uptime pinned to the days, hours and minutes and 30 seconds: half a
// minute of margin absorbs the start of the run.
RunOptions AtUptime(unsigned days, unsigned hours, unsigned minutes) {
    RunOptions options;
    options.unsetEnv = {"XMERVIK"};
    double target = ((days * 24.0 + hours) * 60.0 + minutes) * 60.0 + 30.0;
    options.boottimeOffset = e2e::BoottimeOffsetFor(target);
    return options;
}

RunResult Stamp(const std::string& file, const RunOptions& options) {
    return e2e::Run(xmervik, {file}, options);
}

// The normal end: exit code 0 and not a byte on standard output or error.
void ExpectQuietEnd(const RunResult& result) {
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// The line on standard error of a file left as it was.
std::string LeftLine(const std::string& name, const std::string& reason) {
    return "xmervik: " + name + ": left as it was: " + reason + "\n";
}

// The file left as it was: exit code 1, nothing on standard output, and on standard error the one
// line that names the file and the reason.
void ExpectLeftAlone(const RunResult& result, const std::string& name, const std::string& reason) {
    EXPECT_TRUE(result.exited && result.exitCode == 1) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, LeftLine(name, reason));
}

// Sets or clears one of the directory's inode flags (chattr): true when the file system took it.
bool SetDirectoryFlag(const std::string& directory, int flag, bool on) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return set;
}

std::string Repeat(char c, std::size_t count) {
    return std::string(count, c);
}

// The keyword between angle brackets, replaced by count copies of c. Appended piece by piece:
// GCC 12 inlines "<" + std::string at -O3 into a copy it wrongly reports as overlapping.
std::string Bracketed(char c, std::size_t count) {
    std::string text(1, '<');
    text.append(count, c);
    text += '>';
    return text;
}

struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Waits until the program has opened the directory to lock it (its signal handling is in place by
// then) and sleeps in the wait for the lock; false when it ended or never got there.
bool AwaitLockWait(e2e::Child& child, const std::string& directory) {
    bool waiting = e2e::WaitUntil(
        [&] { return (e2e::HasOpen(child.Pid(), directory) && e2e::Asleep(child.Pid())) || !child.Running(); },
        std::chrono::seconds(10));
    return waiting && child.Running();
}

class Xmervik : public ::testing::Test {
protected:
    e2e::TempDir dir;
};

TEST_F(Xmervik, StampsSignatureAtPinnedUptime) {
    REQUIRE_ROOT("pin the uptime in a time namespace");
    REQUIRE_TIME_NAMESPACE();
    std::string file = dir / "signature.txt";
    e2e::WriteBytes(file, e2e::ReadBytes(dataDir + "/signature.in"));
    ExpectQuietEnd(Stamp(file, AtUptime(3, 4, 7)));
    EXPECT_EQ(e2e::ReadBytes(file), e2e::ReadBytes(dataDir + "/signature.expected"));
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"signature.txt"});
}

// The uptime is the full 64-bit boot-time count: it goes on past the 2^32 ms (49 days 17:02:47) at
// which a 32-bit millisecond counter would start again from 0 days 00:00.
TEST_F(Xmervik, ShowsUptimeAtAnyLength) {
    REQUIRE_ROOT("pin the uptime in a time namespace");
    REQUIRE_TIME_NAMESPACE();
    struct Case { unsigned days, hours, minutes; const char* expected; };
    const Case cases[] = {
        {0, 0, 5, "This Linux system uptime is 0 days 00:05 hours."},
        {49, 17, 3, "This Linux system uptime is 49 days 17:03 hours."},
        {50, 12, 0, "This Linux system uptime is 50 days 12:00 hours."},
        {1000, 23, 59, "This Linux system uptime is 1000 days 23:59 hours."},
    };
    std::string file = dir / "sig.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
        ExpectQuietEnd(Stamp(file, AtUptime(c.days, c.hours, c.minutes)));
        EXPECT_EQ(e2e::ReadBytes(file), c.expected + "\r\n"s);
    }
}

TEST_F(Xmervik, TakesFormatFromEnvironment) {
    struct Case { const char* name; std::string format; std::string expected; };
    const Case cases[] = {
        {"blanks removed at the end only", "  lead and trail  ", "<  lead and trail>"},
        {"tab before the trailing blanks stays", "tab\t  ", "<tab\t>"},
        {"blanks only: keyword deleted", "   ", "<>"},
        {"empty: keyword deleted", "", "<>"},
        {"CR LF escape splits the line", "two\\nlines", "<two\r\nlines>"},
        {"keyword in the message is not replaced again", "UPTIMEMESSAGE!", "<UPTIMEMESSAGE!>"},
        {"message cut to 256 characters, zero fill on", "%300u", Bracketed('0', 256)},
        {"format cut to 255 characters", Repeat('x', 300), Bracketed('x', 255)},
    };
    std::string file = dir / "sig.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(file, "<UPTIMEMESSAGE> UPTIMEMESSAGE\n");
        ExpectQuietEnd(Stamp(file, Format(c.format)));
        EXPECT_EQ(e2e::ReadBytes(file), c.expected + " UPTIMEMESSAGE\r\n");
    }
}

// The longest line kept is one short of the line buffer, and so is the longest an insertion makes:
// a line of the buffer's whole capacity would be refused by the next run.
TEST_F(Xmervik, LongestLinesAreKeptWhole) {
    const std::string message = Repeat('m', 30);
    struct Case { const char* name; std::string input; std::string expected; };
    const Case cases[] = {
        {"one short of the capacity", Repeat('a', lineCapacity - 1) + "\n", Repeat('a', lineCapacity - 1) + "\r\n"},
        {"insertion makes a line one short of the capacity", "UPTIMEMESSAGE" + Repeat('a', lineCapacity - 31) + "\n",
         message + Repeat('a', lineCapacity - 31) + "\r\n"},
    };
    std::string file = dir / "long.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(file, c.input);
        ExpectQuietEnd(Stamp(file, Format(message)));
        EXPECT_TRUE(e2e::ReadBytes(file) == c.expected);
    }
}

// A copy that could not hold the text whole is not put in the file's place.
TEST_F(Xmervik, LeavesFileWhoseTextCannotBeKeptWhole) {
    const std::string message = Repeat('m', 30);
    const char* lost = "its text would not be kept whole";
    const char* tooLong = "a line of 61440 characters or more";
    struct Case { const char* name; std::string input; const char* reason; };
    const Case cases[] = {
        {"zero byte in a line", "UPTIMEMESSAGE\na\0b\n"s, lost},
        {"text after a Ctrl-Z that begins a line", "UPTIMEMESSAGE\n\x1a" "more\n", lost},
        {"insertion reaching the line capacity", "UPTIMEMESSAGE" + Repeat('a', lineCapacity - 30) + "\n", lost},
        {"insertion beyond the line capacity", "UPTIMEMESSAGE" + Repeat('a', lineCapacity - 29) + "\n", lost},
        {"a line of the line capacity", "UPTIMEMESSAGE\n" + Repeat('a', lineCapacity) + "\n", tooLong},
        {"a line of 1 MB", "UPTIMEMESSAGE\n" + Repeat('a', 1 << 20), tooLong},
        // CR LF line ends would keep the system from running it.
        {"a script", "#!/bin/sh\necho UPTIMEMESSAGE\n", "a script (#!)"},
    };
    std::string file = dir / "sig.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(file, c.input);
        ExpectLeftAlone(Stamp(file, Format(message)), file, c.reason);
        EXPECT_TRUE(e2e::ReadBytes(file) == c.input);
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
    }
}

TEST_F(Xmervik, TakesNameOfFullArgumentLength) {
    const std::string longest = Repeat('n', 124) + ".txt";
    e2e::WriteBytes(dir / longest, "UPTIMEMESSAGE\n");
    RunOptions options = Format("[up]");
    options.workDir = dir.Path();
    ExpectQuietEnd(Stamp(longest, options));
    EXPECT_EQ(e2e::ReadBytes(dir / longest), "[up]\r\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{longest});
}

TEST_F(Xmervik, LeavesEmptyFileForMissingName) {
    ExpectQuietEnd(Stamp(dir / "new.txt", Format("[up]")));
    EXPECT_EQ(e2e::ReadBytes(dir / "new.txt"), "");
    EXPECT_TRUE(S_ISREG(StatOf(dir / "new.txt").st_mode));
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"new.txt"});
}

// A temporary file left by an earlier run lies at the name the copy takes; it is removed, which
// shows where the copy is made.
TEST_F(Xmervik, RemovesLeftoverTemporaryFile) {
    struct Case { const char* name; const char* temp; };
    const Case cases[] = {
        {"sig.txt", "sig.$$$"},
        {"sig", "sig.$$$"},
        {"sig.txt.old", "sig.txt.$$$"},
        {"dir.d/sig", "dir.d/sig.$$$"},
        {"sig.$$$", "sig.$$$.$$$"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rowDir = dir / ("row" + std::to_string(row++));
        ASSERT_EQ(mkdir(rowDir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((rowDir + "/dir.d").c_str(), 0755), 0);
        e2e::WriteBytes(rowDir + "/" + c.name, "UPTIMEMESSAGE\n");
        e2e::WriteBytes(rowDir + "/" + c.temp, "stale copy\n");
        RunOptions options = Format("[up]");
        options.workDir = rowDir;
        ExpectQuietEnd(Stamp(c.name, options));
        EXPECT_EQ(e2e::ReadBytes(rowDir + "/" + c.name), "[up]\r\n");
        EXPECT_FALSE(e2e::PathExists(rowDir + "/" + c.temp));
    }
}

TEST_F(Xmervik, NeverWritesThroughLinkAtTemporaryName) {
    struct Case { const char* name; bool victimExists; };
    const Case cases[] = {{"link to a file", true}, {"link to nothing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string victim = dir / "victim.txt";
        if (c.victimExists) e2e::WriteBytes(victim, "victim\n");
        e2e::WriteBytes(dir / "sig.txt", "UPTIMEMESSAGE\n");
        ASSERT_EQ(symlink(victim.c_str(), (dir / "sig.$$$").c_str()), 0);
        ExpectQuietEnd(Stamp(dir / "sig.txt", Format("[up]")));
        EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "[up]\r\n");
        if (c.victimExists) {
            EXPECT_EQ(e2e::ReadBytes(victim), "victim\n");
        } else {
            EXPECT_FALSE(e2e::PathExists(victim));
        }
        EXPECT_FALSE(e2e::PathExists(dir / "sig.$$$"));
        unlink(victim.c_str());
        unlink((dir / "sig.$$$").c_str());
    }
}

TEST_F(Xmervik, RewritesFileBehindSymbolicLink) {
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    e2e::WriteBytes(dir / "real/sig.txt", "UPTIMEMESSAGE\n");
    ASSERT_EQ(symlink("real/sig.txt", (dir / "link.txt").c_str()), 0);
    ExpectQuietEnd(Stamp(dir / "link.txt", Format("[up]")));
    ASSERT_TRUE(S_ISLNK(StatOf(dir / "link.txt").st_mode));
    char target[64];
    ssize_t length = readlink((dir / "link.txt").c_str(), target, sizeof target);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(length)), "real/sig.txt");
    EXPECT_EQ(e2e::ReadBytes(dir / "real/sig.txt"), "[up]\r\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"link.txt", "real"}));
    EXPECT_EQ(e2e::ListDirectory(dir / "real"), std::vector<std::string>{"sig.txt"});
}

// As root, another user's link is followed to that user's file only where the directory it leads
// to is that user's too: in a shared sticky directory (root's), the link would choose where root
// writes, and the directory the confinement covers.
TEST_F(Xmervik, AnotherUsersLinkIntoADirectoryNotThatUsersIsNotFollowedByRoot) {
    REQUIRE_ROOT("make files and links of another user");
    constexpr uid_t other = 4242;
    const std::string shared = dir / "shared";
    const std::string own = dir / "own";
    const std::string home = dir / "home";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    for (const std::string& path : {own, home}) ASSERT_EQ(chown(path.c_str(), other, other), 0);
    struct Case {
        const char* name;
        std::string file;  // the other user's file the link leads to
        bool followed;
    };
    const Case cases[] = {
        {"into the shared sticky directory", shared + "/sig.txt", false},
        {"into a directory of that user", own + "/sig.txt", true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::WriteBytes(c.file, "UPTIMEMESSAGE\n");
        ASSERT_EQ(chown(c.file.c_str(), other, other), 0);
        const std::string link = home + "/link" + std::to_string(++number) + ".txt";
        ASSERT_EQ(symlink(c.file.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), other, other), 0);
        RunResult result = Stamp(link, Format("[up]"));
        if (c.followed) {
            ExpectQuietEnd(result);
            EXPECT_EQ(e2e::ReadBytes(c.file), "[up]\r\n");
        } else {
            ExpectLeftAlone(result, link, "a symbolic link that is not followed (another user's)");
            EXPECT_EQ(e2e::ReadBytes(c.file), "UPTIMEMESSAGE\n");
        }
    }
}

// What is not a regular file is left alone, and nothing waits on it (a FIFO without a writer). As
// root the character device is a twin of /dev/null in the test's directory: a faulty run must not
// be able to replace the system's own.
TEST_F(Xmervik, LeavesNonRegularFilesAlone) {
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    e2e::WriteBytes(dir / "folder/UPTIMEMESSAGE", "UPTIMEMESSAGE\n");
    std::string device = "/dev/null";
    std::vector<std::string> names = {"folder", "pipe"};
    if (e2e::IsRoot()) {
        device = dir / "null";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, StatOf("/dev/null").st_rdev), 0);
        names = {"folder", "null", "pipe"};
    }
    dev_t deviceNumber = StatOf(device).st_rdev;
    struct Case { std::string path; mode_t kind; };
    const Case cases[] = {{dir / "pipe", S_IFIFO}, {dir / "folder", S_IFDIR}, {device, S_IFCHR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RunResult result = Stamp(c.path, Format("[up]"));
        ASSERT_FALSE(result.timedOut);
        ExpectLeftAlone(result, c.path, "not a regular file");
        EXPECT_EQ(StatOf(c.path).st_mode & S_IFMT, c.kind);
        EXPECT_FALSE(e2e::PathExists(c.path + ".$$$"));
    }
    EXPECT_EQ(StatOf(device).st_rdev, deviceNumber);
    EXPECT_EQ(e2e::ReadBytes(dir / "folder/UPTIMEMESSAGE"), "UPTIMEMESSAGE\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), names);
}

// A name ending in "/" asks for a directory: it never denotes the file of the name before the slash,
// and no file is made at it.
TEST_F(Xmervik, NameEndingInSlashIsNoFile) {
    e2e::WriteBytes(dir / "sig.txt", "UPTIMEMESSAGE\n");
    struct Case { const char* name; const char* reason; };
    const Case cases[] = {
        {"sig.txt/", "not a directory"}, {"sig.txt/.", "not a directory"},
        {"new.txt/", "no such file or directory"}, {"new.txt//", "no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLeftAlone(Stamp(dir / c.name, Format("[up]")), dir / c.name, c.reason);
        EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "UPTIMEMESSAGE\n");
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
    }
}

TEST_F(Xmervik, KeepsPermissionBitsAndOwner) {
    std::string file = dir / "sig.txt";
    e2e::WriteBytes(file, "UPTIMEMESSAGE\n", 0640);
    if (e2e::IsRoot()) {
        ASSERT_EQ(chown(file.c_str(), nobodyId, nobodyId), 0);
    }
    struct stat before = StatOf(file);
    ExpectQuietEnd(Stamp(file, Format("[up]")));
    EXPECT_EQ(e2e::ReadBytes(file), "[up]\r\n");
    struct stat after = StatOf(file);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(Xmervik, KeepsFileTheUserMayNotRewrite) {
    REQUIRE_ROOT("run the program as the user nobody");
    struct Case { const char* name; mode_t dirMode; mode_t fileMode; bool nobodysFile; bool asNobody; const char* reason; };
    const char* rewritten = nullptr;
    const Case cases[] = {
        {"nobody may rewrite (the setup works)", 0777, 0666, true, true, rewritten},
        {"root's file nobody may write: the copy would not be root's", 0777, 0666, false, true,
         "the owner, mode, ACL or attributes could not be kept"},
        {"file nobody may write but not read", 0777, 0602, false, true, "not readable"},
        {"file nobody may not write", 0777, 0644, false, true, "not writable"},
        {"directory nobody may not write", 0755, 0666, false, true, "its directory is not writable"},
        {"read-only file, even for root", 0755, 0444, false, false, "not writable"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string area = dir / ("area" + std::to_string(row++));
        ASSERT_EQ(mkdir(area.c_str(), 0700), 0);
        std::string file = area + "/sig.txt";
        e2e::WriteBytes(file, "UPTIMEMESSAGE\n", c.fileMode);
        if (c.nobodysFile) {
            ASSERT_EQ(chown(file.c_str(), nobodyId, nobodyId), 0);
        }
        ASSERT_EQ(chmod(area.c_str(), c.dirMode), 0);
        RunOptions options = Format("[up]");
        options.asNobody = c.asNobody;
        RunResult result = Stamp(file, options);
        if (c.reason == rewritten) {
            ExpectQuietEnd(result);
        } else {
            ExpectLeftAlone(result, file, c.reason);
        }
        EXPECT_EQ(e2e::ReadBytes(file), c.reason == rewritten ? "[up]\r\n" : "UPTIMEMESSAGE\n");
        EXPECT_EQ(e2e::ListDirectory(area), std::vector<std::string>{"sig.txt"});
    }
}

// Whether the kernel lets an ordinary user link an unnamed file the user opened by its descriptor
// alone (AT_EMPTY_PATH): newer kernels do, older ones want a capability. Tried as nobody in the
// directory, which nobody may write.
bool OpenerMayLinkByDescriptor(const std::string& directory) {
    const std::string probe = directory + "/probe";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobodyId) != 0 || setuid(nobodyId) != 0) _exit(2);
        int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (fd < 0) _exit(2);
        _exit(linkat(fd, "", AT_FDCWD, probe.c_str(), AT_EMPTY_PATH) == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    unlink(probe.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe could not try";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where /proc is missing (a chroot, a sandbox) the copy cannot be named through /proc/self/fd: an
// ordinary user's stamp names it by its descriptor where the kernel lets the opener do so, and
// leaves the file as it was, with its reason, where it does not.
TEST_F(Xmervik, StampsWhereProcIsMissing) {
#if defined(MERVIK_SANITIZE)
    GTEST_SKIP() << "the sanitizers' runtime reads /proc and warns on standard error without it";
#endif
    REQUIRE_ROOT("unmount /proc in a mount namespace and run the program as the user nobody");
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    const std::string area = dir / "open";
    ASSERT_EQ(mkdir(area.c_str(), 0777), 0);
    ASSERT_EQ(chmod(area.c_str(), 0777), 0);
    const std::string file = area + "/sig.txt";
    e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
    ASSERT_EQ(chown(file.c_str(), nobodyId, nobodyId), 0);
    const bool byDescriptor = OpenerMayLinkByDescriptor(area);
    const std::string withoutProc =
        "umount -l /proc && ! test -e /proc/self && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"$0\" \"$1\"";
    RunResult result =
        e2e::Run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", withoutProc, xmervik, file},
                 Format("[up]"));
    if (byDescriptor) {
        ExpectQuietEnd(result);
        EXPECT_EQ(e2e::ReadBytes(file), "[up]\r\n");
        EXPECT_EQ(StatOf(file).st_uid, nobodyId);
    } else {
        ExpectLeftAlone(result, file, "the copy could not be written");
        EXPECT_EQ(e2e::ReadBytes(file), "UPTIMEMESSAGE\n");
    }
    EXPECT_EQ(e2e::ListDirectory(area), std::vector<std::string>{"sig.txt"});
}

// In a sticky directory that everyone may write, another user's entry at the temporary name is one
// the runner may not remove: the copy takes a fresh name of its own, the entry stays as it was, and
// nothing else is left behind. Root, who may remove it, removes it as a leftover.
TEST_F(Xmervik, AnotherUsersEntryAtTheTemporaryNameHoldsNothingUp) {
    REQUIRE_ROOT("run the program as the user nobody");
    const std::string area = dir / "shared";
    ASSERT_EQ(mkdir(area.c_str(), 0777), 0);
    ASSERT_EQ(chmod(area.c_str(), 01777), 0);
    const std::string file = area + "/sig.txt";
    const std::string entry = area + "/sig.$$$";
    for (bool asNobody : {true, false}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
        ASSERT_EQ(chown(file.c_str(), nobodyId, nobodyId), 0);
        e2e::WriteBytes(entry, "root's own\n", 0600);
        RunOptions options = Format("[up]");
        options.asNobody = asNobody;
        ExpectQuietEnd(Stamp(file, options));
        EXPECT_EQ(e2e::ReadBytes(file), "[up]\r\n");
        EXPECT_EQ(StatOf(file).st_uid, nobodyId);
        if (asNobody) {
            EXPECT_EQ(e2e::ReadBytes(entry), "root's own\n");
            EXPECT_EQ(e2e::ListDirectory(area), (std::vector<std::string>{"sig.$$$", "sig.txt"}));
        } else {
            EXPECT_EQ(e2e::ListDirectory(area), std::vector<std::string>{"sig.txt"});
        }
    }
}

// A directory that keeps every name made in it (append-only, or immutable) is refused before
// anything is named there: the copy could never be removed.
TEST_F(Xmervik, LeavesFileInDirectoryThatKeepsItsNames) {
    REQUIRE_ROOT("set a directory's inode flags");
    struct Case { const char* name; int flag; const char* reason; };
    const Case cases[] = {
        {"append-only", FS_APPEND_FL, "its directory is append-only"},
        {"immutable", FS_IMMUTABLE_FL, "its directory is not writable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string area = dir / c.name;
        ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
        const std::string file = area + "/sig.txt";
        e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
        if (!SetDirectoryFlag(area, c.flag, true)) GTEST_SKIP() << "the file system of " << area << " has no inode flags";
        RunResult result = Stamp(file, Format("[up]"));
        std::vector<std::string> entries = e2e::ListDirectory(area);
        ASSERT_TRUE(SetDirectoryFlag(area, c.flag, false));
        ExpectLeftAlone(result, file, c.reason);
        EXPECT_EQ(e2e::ReadBytes(file), "UPTIMEMESSAGE\n");
        EXPECT_EQ(entries, std::vector<std::string>{"sig.txt"});
    }
}

// Every rewrite first takes the lock of the file's directory: a second rewrite waits for the first.
TEST_F(Xmervik, WaitsForRewriteInSameDirectory) {
    std::string file = dir / "sig.txt";
    e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
    e2e::DirectoryLock lock(dir.Path());
    e2e::Child child(xmervik, {file}, Format("[up]"));
    ASSERT_TRUE(AwaitLockWait(child, dir.Path()));
    EXPECT_EQ(e2e::ReadBytes(file), "UPTIMEMESSAGE\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
    lock.Release();
    ExpectQuietEnd(child.Wait());
    EXPECT_EQ(e2e::ReadBytes(file), "[up]\r\n");
}

// Ctrl-C (SIGINT) and Ctrl-Break (SIGQUIT) end the run with "^C" and exit code 3; SIGTERM and SIGHUP
// end it by the signal itself. The program is caught waiting for the directory lock.
TEST_F(Xmervik, EndsOnSignal) {
    struct Case { int signal; bool interrupt; };
    const Case cases[] = {{SIGINT, true}, {SIGQUIT, true}, {SIGTERM, false}, {SIGHUP, false}};
    std::string file = dir / "sig.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
        e2e::DirectoryLock lock(dir.Path());
        e2e::Child child(xmervik, {file}, Format("[up]"));
        ASSERT_TRUE(AwaitLockWait(child, dir.Path()));
        child.Signal(c.signal);
        RunResult result = child.Wait();
        if (c.interrupt) {
            EXPECT_TRUE(result.exited && result.exitCode == 3) << e2e::Describe(result);
            EXPECT_EQ(result.err, "^C");
        } else {
            EXPECT_EQ(result.signal, c.signal) << e2e::Describe(result);
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(e2e::ReadBytes(file), "UPTIMEMESSAGE\n");
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
    }
}

// What a new user tries, and what each command line gets: the exit code, standard output and the
// file afterwards. The rows that need another user or a small file system run as root only.
TEST_F(Xmervik, CommandLinesAndTheirExitCodes) {
    constexpr const char* absent = nullptr;
    enum class Needs : std::uint8_t { Nothing, Nobody, FullDisk };  // the last two: root
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string outStart;  // standard output begins with it; empty: nothing on it
        std::string file;      // the file to look at afterwards
        const char* bytes;     // what it holds then; absent: it does not exist
        std::string err;       // standard error
        Needs needs = Needs::Nothing;
    };
    const std::string tryHelp = "\nTry 'xmervik --help' for more information.\n";
    const std::string longest = Repeat('n', 124) + ".txt";
    const std::string version = "xmervik " MERVIK_VERSION "\nCopyright (c) 2026 The mervik developers\nLicense ISC";
    const Case cases[] = {
        {"no argument", {}, 2, "", "sig.txt", "UPTIMEMESSAGE\n", "xmervik: missing file name" + tryHelp},
        {"two names", {"sig.txt", "sig.txt"}, 2, "", "sig.txt", "UPTIMEMESSAGE\n", "xmervik: extra operand 'sig.txt'" + tryHelp},
        {"--help", {"--help", "sig.txt"}, 0, "Usage: xmervik FILE\n", "--help", absent, ""},
        {"-h", {"-h"}, 0, "Usage: xmervik FILE\n", "-h", absent, ""},
        {"--version", {"--version"}, 0, version, "--version", absent, ""},
        {"-V", {"-V"}, 0, version, "-V", absent, ""},
        {"an unknown option", {"-x"}, 2, "", "-x", "UPTIMEMESSAGE\n", "xmervik: unknown option -- x" + tryHelp},
        {"an unknown option before a name", {"-x", "sig.txt"}, 2, "", "sig.txt", "UPTIMEMESSAGE\n",
         "xmervik: unknown option -- x" + tryHelp},
        {"a short option behind -h", {"-hq"}, 2, "", "-hq", absent, "xmervik: unknown option -- q" + tryHelp},
        {"an abbreviation", {"--vers"}, 2, "", "--vers", absent, "xmervik: unrecognized option '--vers'" + tryHelp},
        {"a control character in an option", {"--\x1b[2J"}, 2, "", "--\x1b[2J", absent,
         "xmervik: unrecognized option '--\\x1B[2J'" + tryHelp},
        // Cut to 128 characters it would name the other file.
        {"a name of 129 characters", {longest + "x"}, 2, "", longest, "UPTIMEMESSAGE\n",
         "xmervik: name longer than 128 characters" + tryHelp},
        {"--check is the daemon's", {"--check"}, 2, "", "--check", absent, "xmervik: unrecognized option '--check'" + tryHelp},
        {"a name beginning with - given as ./-name", {"./-x"}, 0, "", "-x", "[up]\r\n", ""},
        {"a directory", {"folder"}, 1, "", "folder/UPTIMEMESSAGE", "UPTIMEMESSAGE\n", LeftLine("folder", "not a regular file")},
        {"a missing name", {"new.txt"}, 0, "", "new.txt", "", ""},
        {"a script", {"script"}, 1, "", "script", "#!/bin/sh\n", LeftLine("script", "a script (#!)")},
        {"a name with an escape", {"\x1b[2J"}, 1, "", "\x1b[2J", "#!\n", LeftLine("\\x1B[2J", "a script (#!)")},
        {"a file another user may not write", {"shared/root.txt"}, 1, "", "shared/root.txt", "UPTIMEMESSAGE\n",
         LeftLine("shared/root.txt", "not writable"), Needs::Nobody},
        {"a full disk", {"disk/sig.txt"}, 1, "", "disk/sig.txt", "UPTIMEMESSAGE\n",
         LeftLine("disk/sig.txt", "disk full"), Needs::FullDisk},
    };
    for (const std::string& name : {"sig.txt"s, "-x"s, longest}) e2e::WriteBytes(dir / name, "UPTIMEMESSAGE\n");
    e2e::WriteBytes(dir / "script", "#!/bin/sh\n", 0755);
    e2e::WriteBytes(dir / "\x1b[2J", "#!\n");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    e2e::WriteBytes(dir / "folder/UPTIMEMESSAGE", "UPTIMEMESSAGE\n");
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
    e2e::WriteBytes(dir / "shared/root.txt", "UPTIMEMESSAGE\n", 0644);
    ASSERT_EQ(mkdir((dir / "disk").c_str(), 0755), 0);
    std::optional<e2e::TmpfsMount> disk;
    if (e2e::IsRoot()) {
        disk.emplace(dir / "disk", 64 * 1024);
        e2e::WriteBytes(dir / "disk/sig.txt", "UPTIMEMESSAGE\n");
        e2e::FillFileSystem(dir / "disk");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs != Needs::Nothing && !e2e::IsRoot()) continue;
        RunOptions options = Format("[up]");
        options.workDir = dir.Path();
        options.asNobody = c.needs == Needs::Nobody;
        RunResult result = e2e::Run(xmervik, c.args, options);
        EXPECT_TRUE(result.exited && result.exitCode == c.exitCode) << e2e::Describe(result);
        EXPECT_EQ(result.out.substr(0, c.outStart.size()), c.outStart);
        if (c.outStart.empty()) {
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(result.err, c.err);
        if (c.exitCode == 2) {
            EXPECT_GE(result.elapsed, shortestTone);
        }
        std::string file = dir / c.file;
        if (c.bytes == absent) {
            EXPECT_FALSE(e2e::PathExists(file));
        } else {
            EXPECT_EQ(e2e::ReadBytes(file), c.bytes);
        }
    }
    EXPECT_FALSE(e2e::PathExists(dir / "sig.$$$"));
    EXPECT_FALSE(e2e::PathExists(dir / "disk/sig.$$$"));
}

// A usage text that cannot be written is a failure, not a success.
TEST_F(Xmervik, HelpThatCannotBeWrittenExits2) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        RunResult result = e2e::Run("/bin/sh", {"-c", "exec \"$0\" " + std::string(option) + " >/dev/full", xmervik});
        EXPECT_TRUE(result.exited && result.exitCode == 2) << e2e::Describe(result);
    }
}

// A run whose copy would equal the file leaves it untouched, confined as the program runs: the
// same inode and times, exit 0. The first run writes the stamp and CR LF line ends; the second
// finds nothing to change.
TEST_F(Xmervik, FileAlreadyStampedIsLeftUntouched) {
    const std::string file = dir / "sig.txt";
    e2e::WriteBytes(file, "-- \nUPTIMEMESSAGE\n");
    ExpectQuietEnd(Stamp(file, Format("up a while")));
    EXPECT_EQ(e2e::ReadBytes(file), "-- \r\nup a while\r\n");
    struct stat before{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ExpectQuietEnd(Stamp(file, Format("up a while")));
    struct stat after{};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(e2e::ReadBytes(file), "-- \r\nup a while\r\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
}

// A message with a Ctrl-Z would wedge the file (every later run refuses text behind a Ctrl-Z at
// a line's start): it is not written, and the run says why.
TEST_F(Xmervik, MessageWithACtrlZIsNotWritten) {
    const std::string file = dir / "sig.txt";
    e2e::WriteBytes(file, "UPTIMEMESSAGE\n");
    RunResult result = Stamp(file, Format("\\26x"));
    EXPECT_TRUE(result.exited && result.exitCode == 1) << e2e::Describe(result);
    EXPECT_EQ(result.err, "xmervik: " + file + ": left as it was: the message holds a Ctrl-Z\n");
    EXPECT_EQ(e2e::ReadBytes(file), "UPTIMEMESSAGE\n");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"sig.txt"});
}

// A zero byte that the format makes ends the message there, whatever follows it.
TEST_F(Xmervik, AZeroByteEndsTheMessage) {
    const std::string file = dir / "sig.txt";
    for (const char* format : {"ab\\0cd%u", "ab\\256cd", "ab\\0\\26"}) {
        SCOPED_TRACE(format);
        e2e::WriteBytes(file, "<UPTIMEMESSAGE>\n");
        ExpectQuietEnd(Stamp(file, Format(format)));
        EXPECT_EQ(e2e::ReadBytes(file), "<ab>\r\n");
    }
}

}  // namespace
