// SPDX-License-Identifier: ISC
// Hostile names around the daemon's files: a symbolic link planted at the temporary name again and
// again while the daemon (or the stamper) works, targets that are symbolic links, targets that are
// no regular files, a target whose own extension is "$$$", links of another user that would lead
// the superuser into files not that user's, and a line longer than any line buffer.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int cyclesToWatch = 20;

struct stat LinkStat(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path);
    return info;
}

std::string LinkText(const std::string& path) {
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A thread that puts a symbolic link to the victim at the temporary name whenever the name is free,
// at random moments, until it is stopped.
class Planter {
public:
    Planter(std::string victim, std::string temp, std::uint64_t seed)
        : thread([this, victim = std::move(victim), temp = std::move(temp), seed] {
              std::mt19937_64 random(seed);
              while (!stop) {
                  if (symlink(victim.c_str(), temp.c_str()) == 0) ++planted;
                  fault::SleepUs(fault::RandomBetween(random, 0, 300));
              }
          }) {}
    ~Planter() { Stop(); }
    int Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
        return planted;
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<int> planted{0};
    std::thread thread;
};

TEST(HostileNames, LinkPlantedAtTheTemporaryNameAtRandomMoments) {
    struct Case {
        const char* name;
        bool daemon;
        bool victimExists;
    };
    const Case cases[] = {
        {"mervik, link to a file", true, true},
        {"mervik, link to nothing", true, false},
        {"xmervik, link to a file", false, true},
        {"xmervik, link to nothing", false, false},
    };
    std::mt19937_64 random = fault::SeededRandom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        const std::string file = dir / "sig.txt";
        const std::string temp = dir / "sig.$$$";
        const std::string victim = dir / "victim.txt";
        if (c.victimExists) e2e::WriteBytes(victim, "the victim's own text\n", 0644);
        struct stat victimBefore {};
        if (c.victimExists) victimBefore = LinkStat(victim);
        const int failedBefore = fault::FailedChecks();
        int rewrites = 0, planted = 0, badRuns = 0;
        if (c.daemon) {
            fault::Daemon daemon(dir);
            const fault::MarkedText text = fault::MakeMarkedText(16384, 0.5, "the planted link");
            daemon.Keep(file, text);
            e2e::Child child(daemon.program, {}, {});
            Planter planter(victim, temp, random());
            for (int i = 0; i < 100; ++i) {
                fault::FileStamp before = fault::StampOf(file);
                if (!e2e::WaitUntil([&] { return fault::StampOf(file) != before; }, 10s, fault::fastPoll)) break;
                ++rewrites;
            }
            planted = planter.Stop();
            fault::Quiet quiet({dir.Path()});
            EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
            EXPECT_TRUE(child.Running());
            child.Kill();
            EXPECT_EQ(rewrites, 100) << "the daemon's rewrites go on";
        } else {
            const fault::KeywordText text = fault::MakeKeywordText(16384);
            std::string current = text.With("UPTIMEMESSAGE");
            e2e::WriteBytes(file, current);
            Planter planter(victim, temp, random());
            for (std::uint64_t run = 1; run <= 100; ++run) {
                std::string message = fault::KeywordVariant(run);
                e2e::RunOptions options;
                options.setEnv = {"XMERVIK=" + message};
                e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, options);
                // Silent when stamped; one line naming the file when it was left.
                bool quiet = result.exited && (result.exitCode == 0 ? result.err.empty()
                                                                    : result.err.rfind("xmervik: " + file + ": left as it was: ", 0) == 0);
                EXPECT_TRUE(quiet) << e2e::Describe(result) << " " << result.err;
                std::optional<std::string> now = fault::TryReadBytes(file);
                // A link planted between the removal of a leftover and the exclusive creation makes
                // the run leave the file as it was (exit code 1); otherwise it is rewritten (0).
                bool asPromised = true;
                if (now == text.With(message)) {
                    EXPECT_EQ(result.exitCode, 0) << "run " << run;
                    asPromised = result.exitCode == 0;
                    current = *now;
                    ++rewrites;
                } else {
                    EXPECT_EQ(result.exitCode, 1) << "run " << run;
                    EXPECT_TRUE(now == current) << "run " << run << ": the file is whole";
                    asPromised = result.exitCode == 1 && now == current;
                }
                badRuns += !quiet || !asPromised;
            }
            planted = planter.Stop();
            EXPECT_GT(rewrites, 0);
        }
        if (c.victimExists) {
            struct stat victimAfter = LinkStat(victim);
            EXPECT_EQ(e2e::ReadBytes(victim), "the victim's own text\n");
            EXPECT_EQ(victimAfter.st_ino, victimBefore.st_ino);
            EXPECT_EQ(victimAfter.st_mtim.tv_nsec, victimBefore.st_mtim.tv_nsec);
            EXPECT_EQ(victimAfter.st_mtim.tv_sec, victimBefore.st_mtim.tv_sec);
            EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
        } else {
            EXPECT_FALSE(e2e::PathExists(victim)) << "nothing is made at the link's target";
        }
        fault::Figure("hostile names (%s): %d links planted at the temporary name during %d rewrites, victim "
                      "untouched, %d bad",
                      c.name, planted, rewrites, c.daemon ? fault::FailedChecks() - failedBefore : badRuns);
    }
}

TEST(HostileNames, MervikTargetsThatAreSymbolicLinks) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string real = dir / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    struct Case {
        const char* link;
        std::string target;  // the link's own text
        const char* file;    // the file in real/ that it reaches
    };
    const Case cases[] = {
        {"relative.txt", "real/one.txt", "one.txt"},
        {"absolute.txt", real + "/two.txt", "two.txt"},
        {"chain.txt", "hop.txt", "three.txt"},  // chain.txt -> hop.txt -> real/three.txt
    };
    ASSERT_EQ(symlink("real/three.txt", (dir / "hop.txt").c_str()), 0);
    const fault::MarkedText text = fault::MakeMarkedText(8192, 0.5, "the file behind a link");
    std::vector<std::string> targets;
    for (const Case& c : cases) {
        e2e::WriteBytes(real + "/" + c.file, text.With(fault::initialMessage));
        ASSERT_EQ(symlink(c.target.c_str(), (dir / c.link).c_str()), 0);
        targets.push_back(dir / c.link);
    }
    daemon.Configure(targets);
    e2e::Child child(daemon.program, {}, {});
    const std::uint64_t size = text.With(fault::initialMessage).size();
    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * 3 * size, 60s));
    fault::Quiet quiet({dir.Path(), real});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_TRUE(S_ISLNK(LinkStat(dir / c.link).st_mode)) << "the link stays a link";
        EXPECT_EQ(LinkText(dir / c.link), c.target);
        EXPECT_TRUE(S_ISREG(LinkStat(real + "/" + c.file).st_mode));
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(real + "/" + c.file))) << "its file is rewritten";
    }
    EXPECT_EQ(e2e::ListDirectory(dir.Path()),
              (std::vector<std::string>{"absolute.txt", "chain.txt", "hop.txt", "mervik", "mervik.CFG", "real",
                                        "relative.txt"}))
        << "no copy beside the links";
    EXPECT_EQ(e2e::ListDirectory(real), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
    EXPECT_TRUE(child.Running());
    fault::Figure("hostile names mervik: %llu cycles through a relative, an absolute and a chained link, links kept, "
                  "files rewritten, %d bad",
                  static_cast<unsigned long long>(fault::BytesWritten(child.Pid()) / (3 * size)),
                  fault::FailedChecks());
}

// What is not a regular file is left alone and holds nothing up: the file configured after them is
// rewritten cycle after cycle. As root the device is a twin of /dev/null in the test's directory.
TEST(HostileNames, MervikLeavesNonRegularTargetsAlone) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string fifo = dir / "pipe";
    const std::string folder = dir / "folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    e2e::WriteBytes(folder + "/inside.txt", "MARK inside\n");
    std::string device = "/dev/null";
    if (e2e::IsRoot()) {
        device = dir / "null";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, LinkStat("/dev/null").st_rdev), 0);
    }
    const dev_t deviceNumber = LinkStat(device).st_rdev;
    const std::string good = dir / "sig.txt";
    const fault::MarkedText text = fault::MakeMarkedText(8192, 0.5, "the file after the odd ones");
    const std::uint64_t size = text.With(fault::initialMessage).size();
    e2e::WriteBytes(good, text.With(fault::initialMessage));
    daemon.Configure({fifo, folder, device, good});

    e2e::Child child(daemon.program, {}, {});
    ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * size, 60s)) << "nothing hangs the daemon";
    fault::Quiet quiet({dir.Path()});
    EXPECT_TRUE(S_ISFIFO(LinkStat(fifo).st_mode));
    EXPECT_TRUE(S_ISDIR(LinkStat(folder).st_mode));
    EXPECT_EQ(e2e::ListDirectory(folder), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(e2e::ReadBytes(folder + "/inside.txt"), "MARK inside\n");
    EXPECT_TRUE(S_ISCHR(LinkStat(device).st_mode));
    EXPECT_EQ(LinkStat(device).st_rdev, deviceNumber);
    EXPECT_TRUE(text.Holds(e2e::ReadBytes(good)));
    std::vector<std::string> names = {"folder", "mervik", "mervik.CFG", "pipe", "sig.txt"};
    if (e2e::IsRoot()) names.insert(names.begin() + 3, "null");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), names) << "no copy beside any of them";
    EXPECT_FALSE(e2e::PathExists("/dev/null.$$$"));
    EXPECT_TRUE(child.Running());
    fault::Figure("hostile names mervik: %llu cycles past a FIFO, a directory and a device as targets, all left "
                  "alone, nothing hung, %d bad",
                  static_cast<unsigned long long>(fault::BytesWritten(child.Pid()) / size),
                  fault::FailedChecks());
}

// sig.$$$ is rewritten through sig.$$$.$$$, never through itself; what lies at that name beforehand
// is removed, a link there is removed without its victim being touched.
TEST(HostileNames, MervikTargetWithTheTemporaryExtension) {
    struct Case {
        const char* name;
        bool link;
    };
    const Case cases[] = {{"a stale copy at sig.$$$.$$$", false}, {"a link to a victim at sig.$$$.$$$", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int failedBefore = fault::FailedChecks();
        e2e::TempDir dir;
        fault::Daemon daemon(dir);
        const std::string file = dir / "sig.$$$";
        const std::string temp = dir / "sig.$$$.$$$";
        const std::string victim = dir / "victim.txt";
        const fault::MarkedText text = fault::MakeMarkedText(8192, 0.5, "the file named like a copy");
        const std::uint64_t size = daemon.Keep(file, text);
        e2e::WriteBytes(victim, "the victim's own text\n");
        if (c.link) {
            ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
        } else {
            e2e::WriteBytes(temp, "a stale copy\n");
        }
        e2e::Child child(daemon.program, {}, {});
        ASSERT_TRUE(fault::AwaitBytesWritten(child.Pid(), cyclesToWatch * size, 60s));
        fault::Quiet quiet({dir.Path()});
        EXPECT_TRUE(text.Holds(e2e::ReadBytes(file)));
        EXPECT_EQ(e2e::ReadBytes(victim), "the victim's own text\n");
        EXPECT_EQ(e2e::ListDirectory(dir.Path()),
                  (std::vector<std::string>{"mervik", "mervik.CFG", "sig.$$$", "victim.txt"}));
        EXPECT_TRUE(child.Running());
        fault::Figure("hostile names mervik (%s): %llu cycles, the file rewritten through sig.$$$.$$$, %d bad", c.name,
                      static_cast<unsigned long long>(fault::BytesWritten(child.Pid()) / size),
                      fault::FailedChecks() - failedBefore);
    }
}

// The superuser's programs among the links of the user nobody: a link in nobody's directory to a
// file of root's, a link as a directory on the way, and in a sticky directory that everyone may
// write, a link of nobody's even to nobody's own file (the kernel's rule for such directories).
// Each is left alone, and what it leads to stays byte for byte; nobody's link to nobody's own file
// in nobody's directory is followed, and that file rewritten.
TEST(HostileNames, TheSuperuserFollowsNoLinkOfAnotherUserIntoAFileNotTheirs) {
    REQUIRE_ROOT("be the superuser among another user's links");
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string secrets = dir / "root-only";
    const std::string home = dir / "home";
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(secrets.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string text = "a file not to be changed\nUPTIMEMESSAGE\n" + std::string(fault::initialMessage) + "\n";
    auto put = [&](const std::string& path, bool nobodys) {
        e2e::WriteBytes(path, text, 0600);
        if (nobodys) {
            ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    };
    auto link = [&](const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    };
    put(secrets + "/shadow", false);
    put(secrets + "/sig.txt", false);
    put(home + "/own.txt", true);
    put(shared + "/own.txt", true);
    link(secrets + "/shadow", home + "/sig.txt");
    link(secrets, home + "/mail");
    link(shared + "/own.txt", shared + "/sig.txt");
    link(home + "/own.txt", home + "/mine.txt");
    struct Case { const char* name; std::string path; std::string reached; bool followed; };
    const Case cases[] = {
        {"the name a link to root's file", home + "/sig.txt", secrets + "/shadow", false},
        {"a directory on the way a link to root's directory", home + "/mail/sig.txt", secrets + "/sig.txt", false},
        {"a link of nobody's in a sticky shared directory", shared + "/sig.txt", shared + "/own.txt", false},
        {"nobody's link to nobody's file", home + "/mine.txt", home + "/own.txt", true},
    };
    int leftAlone = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunResult result = e2e::Run(fault::xmervikProgram, {c.path});
        EXPECT_TRUE(result.exited) << e2e::Describe(result);
        std::string bytes = e2e::ReadBytes(c.reached);
        EXPECT_EQ(bytes.find("UPTIMEMESSAGE") == std::string::npos, c.followed) << bytes;
        if (!c.followed) leftAlone += bytes == text ? 1 : 0;
        put(c.reached, c.reached.rfind(secrets, 0) != 0);
    }
    std::vector<std::string> targets;
    for (const Case& c : cases) targets.push_back(c.path);
    daemon.Configure(targets);
    e2e::Child child(daemon.program, {}, {});
    const std::string followed = home + "/own.txt";
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(followed).find(fault::initialMessage) == std::string::npos; }, 30s));
    fault::SleepUs(200000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.followed) continue;
        EXPECT_EQ(e2e::ReadBytes(c.reached), text);
        leftAlone += e2e::ReadBytes(c.reached) == text ? 1 : 0;
    }
    EXPECT_TRUE(child.Running());
    child.Kill();
    EXPECT_EQ(e2e::ListDirectory(secrets), (std::vector<std::string>{"shadow", "sig.txt"}));
    fault::Figure("foreign links: 3 links of another user that the superuser may not follow, each left alone by xmervik "
                  "and by mervik (%d of 6 left), the allowed one followed",
                  leftAlone);
}

// A file of one 1 MB line (longer than the line buffer) is left as it stands by both programs, and
// by the daemon cycle after cycle: it never grows. The file configured beside it stays current.
TEST(HostileNames, ALineLongerThanTheLineBufferIsLeftAsItStands) {
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string longFile = dir / "long.txt";
    const std::string good = dir / "sig.txt";
    const std::string line = "MARK " + std::string(1 << 20, 'x') + "UPTIMEMESSAGE";
    e2e::WriteBytes(longFile, line);
    const fault::MarkedText text = fault::MakeMarkedText(4000, 0.5, "the file beside a long line");
    e2e::WriteBytes(good, text.With(fault::initialMessage));

    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {longFile});
    EXPECT_TRUE(result.exited) << e2e::Describe(result);
    EXPECT_TRUE(e2e::ReadBytes(longFile) == line);

    daemon.Configure({longFile, good});
    e2e::Child child(daemon.program, {}, {});
    std::uint64_t last = fault::StampOf(good).inode;
    int cycles = 0;
    for (; cycles < cyclesToWatch; ++cycles) {
        if (!e2e::WaitUntil([&] { return fault::StampOf(good).inode != last; }, 30s, fault::fastPoll)) break;
        last = fault::StampOf(good).inode;
    }
    EXPECT_EQ(cycles, cyclesToWatch);
    EXPECT_TRUE(e2e::ReadBytes(longFile) == line) << "left as it stands, never grown";
    EXPECT_TRUE(child.Running());
    {
        // Killed between rewrites: a kill in the middle of one leaves a copy for the next run to remove.
        fault::Quiet quiet({dir.Path()});
        child.Kill();
    }
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"long.txt", "mervik", "mervik.CFG", "sig.txt"}));
    fault::Figure("long line: a 1 MB line left as it stands by xmervik and through %d cycles of mervik, which kept the "
                  "file beside it current; %d bad",
                  cycles, fault::FailedChecks());
}

}  // namespace
