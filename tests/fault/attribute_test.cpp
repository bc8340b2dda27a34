// SPDX-License-Identifier: ISC
// The attributes that say who owns a file and who may do what with it, through the rewrites of
// both programs: an ACL with a named user, user attributes, a file capability, the setuid, setgid
// and sticky bits, an owner other than the runner. Each is kept, or the file is left as it was:
// in a team directory (group-writable, setgid) a member may write another member's file but may
// not give a copy that owner, so the file keeps its text and its owner.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char fileText[] = "Jane UPTIMEMESSAGE\r\nMARK 00000 00 00 00 000\r\n";
constexpr char stampedText[] = "Jane up\r\nMARK 00000 00 00 00 000\r\n";
constexpr uid_t ownerId = 1234;      // a user the files belong to, known by number only
constexpr uid_t namedUserId = 4321;  // a user named in an ACL, and the runner of its own files
constexpr gid_t teamId = 5000;
constexpr uid_t memberId = 5001;   // the owner of a file in the team directory
constexpr uid_t runnerId = 5002;   // another member, who runs the programs

std::string Tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

#define REQUIRE_ATTRIBUTE_TOOLS()                                                                 \
    if (Tool("setfacl").empty() || Tool("setfattr").empty()) {                                   \
        GTEST_SKIP() << "needs setfacl and setfattr (Debian acl and attr; tools/build installs them)"; \
    }

e2e::RunOptions WithVariable(const std::string& entry) {
    e2e::RunOptions options;
    options.setEnv = {entry};
    return options;
}

// Runs the shell command as root with the file's name in $F; its standard output.
std::string Shell(const std::string& command, const std::string& file) {
    e2e::RunResult result = e2e::Run("/bin/sh", {"-c", command, "sh"}, WithVariable("F=" + file));
    if (!result.exited || result.exitCode != 0) {
        throw std::runtime_error("`" + command + "`: " + e2e::Describe(result) + " " + result.err);
    }
    return result.out;
}

// Owner, group, mode, ACL and every extended attribute, as text.
std::string Attributes(const std::string& file) {
    return Shell("stat -c '%u:%g %a' \"$F\" && getfacl -cn \"$F\" && getfattr -d -m - -e hex \"$F\"", file);
}

std::vector<std::string> AsUser(uid_t user, gid_t group, std::vector<std::string> command) {
    std::vector<std::string> args{"--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                                  "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

struct Kept {
    const char* what;
    const char* setup;  // run as root on the file $F, mode 0644, owner 1234 (or the runner)
    bool runnersOwn;    // the file and its directory belong to the runner 4321, who runs xmervik
};
constexpr Kept keptCases[] = {
    {"ACL with a named user on a 0640 file", "chmod 0640 \"$F\" && setfacl -m u:4321:rw \"$F\"", false},
    {"user attributes", "setfattr -n user.origin -v scanner \"$F\" && setfattr -n user.empty \"$F\"", false},
    // cap_net_raw permitted (a v2 capability set): a root-only attribute that a change of owner or a
    // write clears.
    {"file capability", "setfattr -n security.capability -v 0sAAAAAgAgAAAAAAAAAAAAAAAAAAA= \"$F\"", false},
    {"setuid and setgid bits", "chmod 06755 \"$F\"", false},
    {"sticky bit", "chmod 01640 \"$F\"", false},
    {"setuid bit of the runner's own file", "chmod 04755 \"$F\"", true},
};

TEST(Attributes, KeptByBothPrograms) {
    REQUIRE_ROOT("give files to other users and set a file capability");
    REQUIRE_ATTRIBUTE_TOOLS();
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    std::vector<std::string> files;
    std::vector<std::string> before;
    for (const Kept& c : keptCases) {
        SCOPED_TRACE(c.what);
        std::string area = dir / ("area" + std::to_string(files.size()));
        ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
        files.push_back(area + "/sig.txt");
        e2e::WriteBytes(files.back(), fileText);
        uid_t owner = c.runnersOwn ? namedUserId : ownerId;
        ASSERT_EQ(chown(files.back().c_str(), owner, owner), 0);
        if (c.runnersOwn) {
            ASSERT_EQ(chown(area.c_str(), owner, owner), 0);
        }
        Shell(c.setup, files.back());
        before.push_back(Attributes(files.back()));
    }

    int bad = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(std::string("xmervik, ") + keptCases[i].what);
        std::vector<std::string> command{fault::xmervikProgram, files[i]};
        e2e::RunResult result = keptCases[i].runnersOwn
                                    ? e2e::Run(Tool("setpriv"), AsUser(namedUserId, namedUserId, command),
                                               WithVariable("XMERVIK=up"))
                                    : e2e::Run(command[0], {files[i]}, WithVariable("XMERVIK=up"));
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
        bool kept = e2e::ReadBytes(files[i]) == stampedText && Attributes(files[i]) == before[i];
        EXPECT_EQ(e2e::ReadBytes(files[i]), stampedText);
        EXPECT_EQ(Attributes(files[i]), before[i]);
        bad += kept ? 0 : 1;
    }

    daemon.Configure(files);
    std::vector<fault::FileStamp> stamps;
    for (const std::string& file : files) stamps.push_back(fault::StampOf(file));
    e2e::Child child(daemon.program, {}, {});
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(std::string("mervik, ") + keptCases[i].what);
        bool rewritten =
            e2e::WaitUntil([&] { return fault::StampOf(files[i]) != stamps[i]; }, 30s, fault::fastPoll);
        fault::Quiet quiet({dir / ("area" + std::to_string(i))});
        EXPECT_TRUE(rewritten);
        EXPECT_EQ(Attributes(files[i]), before[i]);
        EXPECT_EQ(e2e::ListDirectory(dir / ("area" + std::to_string(i))), std::vector<std::string>{"sig.txt"});
        bad += rewritten && Attributes(files[i]) == before[i] ? 0 : 1;
    }
    EXPECT_TRUE(child.Running());
    fault::Figure("attributes kept: %zu files (ACL, user attributes, file capability, setuid, setgid, sticky, owners "
                  "by number) rewritten by xmervik and by a mervik cycle, %d bad",
                  files.size(), bad);
}

// A member of the team may write another member's file in the team directory, and the copy would
// be the runner's: the file is left with its text and its owner, and no copy stays. The runner's
// own file beside it is rewritten.
TEST(Attributes, TeamDirectoryKeepsAnotherMembersFile) {
    REQUIRE_ROOT("run the programs as a member of a group");
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string team = dir / "team";
    ASSERT_EQ(mkdir(team.c_str(), 0700), 0);
    ASSERT_EQ(chown(team.c_str(), 0, teamId), 0);
    ASSERT_EQ(chmod(team.c_str(), 02775), 0);
    const std::string theirs = team + "/theirs.txt";
    const std::string mine = team + "/mine.txt";
    e2e::WriteBytes(theirs, fileText, 0664);
    e2e::WriteBytes(mine, fileText, 0664);
    ASSERT_EQ(chown(theirs.c_str(), memberId, teamId), 0);
    ASSERT_EQ(chown(mine.c_str(), runnerId, teamId), 0);
    const std::vector<std::string> names{"mine.txt", "theirs.txt"};
    auto checkTheirs = [&] {
        struct stat info {};
        EXPECT_EQ(stat(theirs.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, memberId);
        EXPECT_EQ(info.st_gid, teamId);
        EXPECT_EQ(info.st_mode & 07777, 0664u);
        EXPECT_EQ(e2e::ReadBytes(theirs), fileText);
        EXPECT_EQ(e2e::ListDirectory(team), names);
    };

    e2e::RunResult result = e2e::Run(Tool("setpriv"), AsUser(runnerId, teamId, {fault::xmervikProgram, theirs}),
                                     WithVariable("XMERVIK=up"));
    EXPECT_TRUE(result.exited && result.exitCode == 1) << "left as it was: " << e2e::Describe(result);
    checkTheirs();

    daemon.Configure({theirs, mine});
    fault::FileStamp before = fault::StampOf(mine);
    e2e::Child child(Tool("setpriv"), AsUser(runnerId, teamId, {daemon.program}), {});
    ASSERT_TRUE(e2e::WaitUntil([&] { return fault::StampOf(mine) != before; }, 30s, fault::fastPoll))
        << "the runner's own file";
    const std::uint64_t size = e2e::ReadBytes(mine).size();
    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), 20 * size, 60s));
    fault::Quiet quiet({team});
    checkTheirs();
    EXPECT_TRUE(child.Running());
    fault::Figure("attributes team directory: another member's file left with its owner and text by xmervik and "
                  "by 20 mervik cycles that kept the runner's own file, %d bad",
                  fault::FailedChecks());
}

}  // namespace
