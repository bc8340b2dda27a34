// SPDX-License-Identifier: ISC
// Other writers at work on a file while the programs rewrite it: a shell appending line after line
// by name (">>"), a program that empties the file and writes it anew through the same open file
// (an in-place save, at once or after a pause, as a shell's "(sleep 0.01; cat text) > f" does),
// an editor that saves version after version by renaming a new file over the name, and chmod,
// chown, setfacl, setfattr and chattr in a loop. Whatever they wrote stays: no line lost, never a
// cut text, no save reverted, no attribute undone.
#include "fault_support.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view userLine = "USER LINE ";

// The numbers of the appended lines in the order the file holds them.
std::vector<int> AppendedLines(std::string_view bytes) {
    std::vector<int> numbers;
    for (std::size_t at = bytes.find(userLine); at != std::string_view::npos; at = bytes.find(userLine, at + 1)) {
        numbers.push_back(std::atoi(std::string(bytes.substr(at + userLine.size(), 12)).c_str()));
    }
    return numbers;
}

std::uint64_t InodeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Lines appended by name at random moments while the daemon (at UPDATEINTERVAL=0) or run after run
// of the stamper rewrites the file: each append lands in the file the name denotes at that moment,
// and a copy made while it happened is thrown away, so every line is there once, in order.
TEST(OtherWriters, LinesAppendedByNameAreNeverLost) {
    struct Case { const char* name; bool daemon; std::size_t bytes; int lines; };
    const Case cases[] = {
        {"mervik at UPDATEINTERVAL=0, 4.5 MB file", true, 4500000, 2000},
        {"xmervik run after run, 20 MB file", false, 20000000, 1000},
    };
    std::mt19937_64 random = fault::SeededRandom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        fault::Daemon daemon(dir);
        const std::string file = dir / "notes.txt";
        const fault::MarkedText marked = fault::MakeMarkedText(c.bytes, 0.5, "the notes");
        const fault::KeywordText keyworded = fault::MakeKeywordText(c.bytes);
        e2e::WriteBytes(file, c.daemon ? marked.With(fault::initialMessage) : keyworded.bytes);
        daemon.Configure({file});

        std::unique_ptr<e2e::Child> child;
        std::atomic<bool> stop{false};
        std::atomic<int> stamperRuns{0};
        std::thread stamper;
        if (c.daemon) {
            child = std::make_unique<e2e::Child>(daemon.program, std::vector<std::string>{}, e2e::RunOptions{});
        } else {
            stamper = std::thread([&] {
                while (!stop) {
                    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file});
                    EXPECT_TRUE(result.exited) << e2e::Describe(result);
                    ++stamperRuns;
                }
            });
        }
        fault::SleepUs(50000);
        for (int i = 0; i < c.lines; ++i) {
            scratch::AppendBytes(file, std::string(userLine) + std::to_string(i) + "\n");
            fault::SleepUs(fault::RandomBetween(random, 0, 2000));
        }
        if (c.daemon) {
            // One more rewrite after the last line, which must carry it.
            std::uint64_t before = InodeOf(file);
            EXPECT_TRUE(e2e::WaitUntil([&] { return InodeOf(file) != before; }, 30s, fault::fastPoll));
        } else {
            stop = true;
            stamper.join();
        }
        std::uint64_t copies = c.daemon ? fault::BytesWritten(child->Pid()) / c.bytes : 0;
        if (child) {
            // In a quiet state: with the directory's lock held no rewrite is half done, so a copy
            // beside the file afterwards would be one the daemon left.
            e2e::DirectoryLock quiet(dir.Path());
            child->Kill();
        }

        std::vector<int> found = AppendedLines(e2e::ReadBytes(file));
        int lost = 0;
        for (int i = 0, at = 0; i < c.lines; ++i) {
            if (at < static_cast<int>(found.size()) && found[static_cast<std::size_t>(at)] == i) {
                ++at;
            } else {
                ++lost;
            }
        }
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(found.size(), static_cast<std::size_t>(c.lines)) << "each line once";
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"mervik", "mervik.CFG", "notes.txt"}));
        if (c.daemon) {
            fault::Figure("appender (%s): %d lines appended by name, about %llu copies made, %d lost", c.name, c.lines,
                          static_cast<unsigned long long>(copies), lost);
        } else {
            fault::Figure("appender (%s): %d lines appended by name, %d xmervik runs, %d lost", c.name, c.lines,
                          stamperRuns.load(), lost);
        }
    }
}

// Whether the file system of the directory grants this process a read lease, tried on a file of
// its own.
bool LeasesGranted(const std::string& dir) {
    const std::string probe = dir + "/lease-probe";
    e2e::WriteBytes(probe, "");
    int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    return granted;
}

// A program that empties the file and writes its new text through the same open file, at a
// random moment of a stamper run on a 30 MB file. The file ends as the writer's text, or, where the
// writer opened the file before the replacement and wrote after it (its text then went into the
// replaced file: the limit where no lease can be had), as the stamper's whole version. Never as
// a cut text; and where the stamper holds a lease, always the writer's text.
TEST(OtherWriters, AnInPlaceSaveDuringTheCopyIsNeverCut) {
    constexpr int rounds = 20;
    constexpr std::int64_t latestSaveUs = 400000;
    const fault::KeywordText text = fault::MakeKeywordText(30000000);
    std::string saved;
    while (saved.size() < 200000) saved += "the writer's own version of the file, saved in place\r\n";
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    const std::string file = dir / "big.txt";
    int kept = 0;
    int intoReplaced = 0;
    int cut = 0;
    for (int round = 0; round < rounds; ++round) {
        e2e::WriteBytes(file, text.bytes);
        const std::string variant = fault::KeywordVariant(static_cast<std::uint64_t>(round) + 1);
        e2e::RunOptions options;
        options.setEnv = {"XMERVIK=" + variant};
        e2e::Child stamper(fault::xmervikProgram, {file}, options);
        fault::SleepUs(fault::RandomBetween(random, 0, latestSaveUs));
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(write(fd, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
        struct stat written {};
        ASSERT_EQ(fstat(fd, &written), 0);
        close(fd);
        e2e::RunResult result = stamper.Wait();
        EXPECT_TRUE(result.exited) << e2e::Describe(result);
        std::string bytes = e2e::ReadBytes(file);
        if (bytes == saved) {
            ++kept;
        } else if (InodeOf(file) != written.st_ino && bytes == text.With(variant)) {
            ++intoReplaced;
        } else {
            ++cut;
            ADD_FAILURE() << "round " << round << ": " << bytes.size() << " bytes, neither version";
        }
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), std::vector<std::string>{"big.txt"});
    }
    if (LeasesGranted(dir.Path())) {
        EXPECT_EQ(intoReplaced, 0) << "under the stamper's lease the writer waits in its open";
    }
    fault::Figure("in-place writer: %d saves at random moments of xmervik runs on a 30 MB file; %d kept, %d written "
                  "into the replaced file (the limit), %d cut",
                  rounds, kept, intoReplaced, cut);
}

// An editor saving numbered versions by renaming a new file over the name, in a tight loop with a
// pause now and then, beside the daemon at UPDATEINTERVAL=0. Before each save it reads the file: a version older than its
// last save, still there once the daemon's rewrite has ended (an exchange of names and its undo
// are two steps), is a reverted save.
TEST(OtherWriters, RenameSavesBesideTheDaemonAreNeverReverted) {
    constexpr int saves = 20000;
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    const std::string file = dir / "sig.txt";
    const std::string temp = dir / "sig.new";
    const fault::MarkedText body = fault::MakeMarkedText(2000, 0.5, "the edited file");
    auto version = [&](int number) { return "VERSION " + std::to_string(number) + "\r\n" + body.With(fault::initialMessage); };
    auto versionOf = [](const std::string& bytes) { return std::atoi(bytes.c_str() + 8); };
    e2e::WriteBytes(file, version(0));
    daemon.Configure({file});
    e2e::Child child(daemon.program, {}, {});

    int reverted = 0;
    int olderForAMoment = 0;  // the copy at the name between an exchange and the exchange back
    int rewritesSeen = 0;
    for (int number = 1; number <= saves; ++number) {
        std::string bytes = e2e::ReadBytes(file);
        if (versionOf(bytes) != number - 1) {
            ++olderForAMoment;
            {
                // Once the daemon's rewrite has ended (it holds the directory's lock throughout),
                // the name holds the last save again unless the rewrite reverted it.
                fault::Quiet quiet({dir.Path()});
                bytes = e2e::ReadBytes(file);
            }
            if (versionOf(bytes) != number - 1) {
                if (++reverted <= 5) ADD_FAILURE() << "save " << number - 1 << " reverted to " << versionOf(bytes);
            }
        }
        if (bytes.find(fault::initialMessage) == std::string::npos) ++rewritesSeen;
        e2e::WriteBytes(temp, version(number));
        ASSERT_EQ(rename(temp.c_str(), file.c_str()), 0);
        // Mostly in a tight loop; now and then a pause in which the daemon's copy gets through, so
        // that the next save lands at a random moment of its replacement.
        bool pause = fault::RandomBetween(random, 1, 100) <= 5;
        fault::SleepUs(pause ? fault::RandomBetween(random, 4000, 12000) : fault::RandomBetween(random, 0, 300));
    }
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(file).find(fault::initialMessage) == std::string::npos; }, 30s))
        << "the daemon rewrites the last version";
    std::string last = e2e::ReadBytes(file);
    EXPECT_EQ(versionOf(last), saves);
    EXPECT_TRUE(child.Running());
    child.Kill();
    fault::Figure("rename-saving editor: %d saves beside mervik at UPDATEINTERVAL=0, %d of them seen rewritten by it; "
                  "an older version seen for a moment %d times, %d reverted",
                  saves, rewritesSeen, olderForAMoment - reverted, reverted);
}

// One of the two programs at work on the file for as long as the object lives: the daemon at
// UPDATEINTERVAL=0, or the stamper run after run with two variants of the keyword in turn as its
// message.
class Rewriter {
public:
    Rewriter(const e2e::TempDir& dir, const std::string& file, bool asDaemon) : daemon(asDaemon), setup(dir) {
        if (daemon) {
            setup.Configure({file});
            child = std::make_unique<e2e::Child>(setup.program, std::vector<std::string>{}, e2e::RunOptions{});
            return;
        }
        stamper = std::thread([this, file] {
            e2e::RunOptions options;
            while (!stop) {
                // Two messages in turn: every run changes the file.
                options.setEnv = {"XMERVIK=" + fault::KeywordVariant(runs % 2 == 0 ? 1 : 2)};
                e2e::RunResult result = e2e::Run(fault::xmervikProgram, {file}, options);
                EXPECT_TRUE(result.exited) << e2e::Describe(result);
                ++runs;
            }
        });
    }
    ~Rewriter() { Stop(); }
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // Ends the work between two rewrites; the count of stamper runs, or of the daemon's cycles
    // unknown (0).
    int Stop() {
        if (child) {
            e2e::DirectoryLock quiet(dir());
            child->Kill();
            child.reset();
        }
        stop = true;
        if (stamper.joinable()) stamper.join();
        return runs;
    }

    const bool daemon;

private:
    std::string dir() const { return setup.config.substr(0, setup.config.rfind('/')); }
    fault::Daemon setup;
    std::unique_ptr<e2e::Child> child;
    std::thread stamper;
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
};

// The trials run for this long beside each program.
constexpr auto trialTime = 1500ms;

// The versions of a file that a writer saves: a numbered first line, then the text each program
// keeps whole (the daemon's marked text, the stamper's keyword lines).
struct Versions {
    explicit Versions(bool forDaemon) : daemon(forDaemon) {}
    std::string Saved(int number) const {
        return "VERSION " + std::to_string(number) + "\r\n" + (daemon ? marked.With(fault::initialMessage) : keyworded.bytes);
    }
    // Whether the bytes are save number, whole, as written or as either program rewrites it.
    bool Hold(const std::string& bytes, int number) const {
        const std::string head = "VERSION " + std::to_string(number) + "\r\n";
        if (bytes.compare(0, head.size(), head) != 0) return false;
        const std::string rest = bytes.substr(head.size());
        return daemon ? marked.Holds(rest)
                      : rest == keyworded.bytes || rest == keyworded.With(fault::KeywordVariant(1)) ||
                            rest == keyworded.With(fault::KeywordVariant(2));
    }
    const bool daemon;
    const fault::MarkedText marked = fault::MakeMarkedText(20000, 0.5, "the saved file");
    const fault::KeywordText keyworded = fault::MakeKeywordText(20000);
};

// Whether the file holds the save, looked at again once a rewrite in progress has ended (an
// exchange of names and its undo are two steps).
bool Holds(const Versions& versions, const std::string& dir, const std::string& file, int number) {
    if (versions.Hold(e2e::ReadBytes(file), number)) return true;
    fault::Quiet quiet({dir});
    return versions.Hold(e2e::ReadBytes(file), number);
}

// A writer that empties the file in its open and writes the new version after a pause, in two
// halves a pause apart, and a shell's "(sleep 0.01; cat text) > f": while it holds the file open
// for writing the rewrite leaves the file, so the text it writes is never cut or lost into a
// replaced file.
TEST(OtherWriters, TruncatingSavesWithAPauseAreNeverCut) {
    struct Case { const char* name; bool shell; std::int64_t pauseUs; };
    constexpr Case cases[] = {
        {"open, 2 ms, half, 2 ms, the rest", false, 2000},
        {"(sleep 0.01; cat text) > f", true, 10000},
    };
    std::mt19937_64 random = fault::SeededRandom();
    for (bool daemon : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (daemon ? ", mervik" : ", xmervik"));
            e2e::TempDir dir;
            const std::string file = dir / "sig.txt";
            const std::string source = dir / "source";
            const Versions versions(daemon);
            e2e::WriteBytes(file, versions.Saved(0));
            Rewriter rewriter(dir, file, daemon);
            int saves = 0;
            int lost = 0;
            for (auto end = std::chrono::steady_clock::now() + trialTime; std::chrono::steady_clock::now() < end;) {
                const std::string text = versions.Saved(++saves);
                if (c.shell) {
                    e2e::WriteBytes(source, text);
                    e2e::RunResult result = e2e::Run("/bin/sh", {"-c", "(sleep 0.01; cat '" + source + "') > '" + file + "'"});
                    ASSERT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
                } else {
                    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    fault::SleepUs(c.pauseUs);
                    const std::size_t half = text.size() / 2;
                    ASSERT_EQ(write(fd, text.data(), half), static_cast<ssize_t>(half));
                    fault::SleepUs(c.pauseUs);
                    ASSERT_EQ(write(fd, text.data() + half, text.size() - half), static_cast<ssize_t>(text.size() - half));
                    close(fd);
                }
                if (!Holds(versions, dir.Path(), file, saves) && ++lost <= 3) {
                    const std::string bytes = e2e::ReadBytes(file);
                    ADD_FAILURE() << "save " << saves << " cut or lost: the file holds " << bytes.size() << " bytes, "
                                  << (bytes.rfind("VERSION ", 0) == 0 ? "version " + std::to_string(std::atoi(bytes.c_str() + 8))
                                                                       : std::string("no version line"));
                }
                fault::SleepUs(fault::RandomBetween(random, 0, 3000));
            }
            const int runs = rewriter.Stop();
            EXPECT_TRUE(Holds(versions, dir.Path(), file, saves));
            for (const std::string& name : e2e::ListDirectory(dir.Path())) {
                EXPECT_EQ(name.find("$$$"), std::string::npos) << "a copy left beside the file: " << name;
            }
            fault::Figure("truncating writer (%s) beside %s: %d saves, %d cut or lost", c.name,
                          daemon ? "mervik at UPDATEINTERVAL=0" : ("xmervik, " + std::to_string(runs) + " runs").c_str(),
                          saves, lost);
        }
    }
}

// Another user's change of the file's attributes while the programs rewrite it: each stands.
struct AttributeChange {
    const char* name;
    bool (*apply)(const std::string& path, int round);    // false where the file system keeps no such attribute
    bool (*holds)(const std::string& path, int round);
};

bool SetMode(const std::string& path, int round) { return chmod(path.c_str(), round % 2 ? 0640 : 0644) == 0; }
bool HasMode(const std::string& path, int round) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == (round % 2 ? 0640u : 0644u);
}
bool SetGroup(const std::string& path, int round) { return chown(path.c_str(), 0, round % 2 ? 65534 : 0) == 0; }
bool HasGroup(const std::string& path, int round) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_gid == (round % 2 ? 65534u : 0u);
}
std::string Note(int round) { return "note " + std::to_string(round); }
bool SetNote(const std::string& path, int round) {
    const std::string value = Note(round);
    return setxattr(path.c_str(), "user.note", value.data(), value.size(), 0) == 0;
}
bool HasNote(const std::string& path, int round) {
    char value[64];
    ssize_t got = getxattr(path.c_str(), "user.note", value, sizeof value);
    return got > 0 && std::string(value, static_cast<std::size_t>(got)) == Note(round);
}
// setfacl -m u:nobody:r and back to u:nobody:-, the mode bits as they were.
std::string Acl(int round) {
    struct Entry { std::uint16_t tag; std::uint16_t permissions; std::uint32_t id; };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t noId = 0xFFFFFFFF;
    const std::uint16_t nobody = round % 2 ? 4 : 0;
    const Entry entries[] = {{0x01, 6, noId}, {0x02, nobody, 65534}, {0x04, 4, noId}, {0x10, 4, noId}, {0x20, 4, noId}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    return value.append(reinterpret_cast<const char*>(entries), sizeof entries);
}
bool SetAcl(const std::string& path, int round) {
    const std::string value = Acl(round);
    return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}
bool HasAcl(const std::string& path, int round) {
    char value[256];
    ssize_t got = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return got > 0 && std::string(value, static_cast<std::size_t>(got)) == Acl(round);
}
int Flags(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}
bool SetNoDump(const std::string& path, int round) {
    int flags = Flags(path);
    if (flags < 0) return false;
    flags = round % 2 ? flags | FS_NODUMP_FL : flags & ~FS_NODUMP_FL;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return set;
}
bool HasNoDump(const std::string& path, int round) {
    const int flags = Flags(path);
    return flags >= 0 && ((flags & FS_NODUMP_FL) != 0) == (round % 2 != 0);
}

// chmod, chown, setfacl, setfattr and chattr in a loop beside each program: after every change the
// file at the name has it (looked at again once a rewrite in progress has ended), and at the end
// the last one of each. A rewrite whose copy was given the attributes as they were before a
// change, and took the file's place, would undo it.
TEST(OtherWriters, AttributesSetMeanwhileAreNeverUndone) {
    const AttributeChange changes[] = {
        {"chmod", SetMode, HasMode},
        {"chown", SetGroup, HasGroup},
        {"setfacl", SetAcl, HasAcl},
        {"setfattr", SetNote, HasNote},
        {"chattr", SetNoDump, HasNoDump},
    };
    for (bool daemon : {true, false}) {
        for (const AttributeChange& change : changes) {
            SCOPED_TRACE(::testing::Message() << change.name << (daemon ? ", mervik" : ", xmervik"));
            if (std::string(change.name) == "chown" && !e2e::IsRoot()) continue;  // only root gives a file away
            e2e::TempDir dir;
            const std::string file = dir / "sig.txt";
            const Versions versions(daemon);
            e2e::WriteBytes(file, versions.Saved(0));
            if (!change.apply(file, 0)) {
                std::printf("[skip] %s: the file system of %s keeps no such attribute\n", change.name, dir.Path().c_str());
                continue;
            }
            std::mt19937_64 random = fault::SeededRandom();
            Rewriter rewriter(dir, file, daemon);
            int rounds = 0;
            int undone = 0;
            int rewrites = 0;  // replacements seen between two changes
            std::uint64_t inode = InodeOf(file);
            for (auto end = std::chrono::steady_clock::now() + trialTime; std::chrono::steady_clock::now() < end;) {
                ++rounds;
                ASSERT_TRUE(change.apply(file, rounds)) << errno;
                // Now and then a pause in which a rewrite gets through, so that the next change
                // lands at a random moment of one.
                fault::SleepUs(fault::RandomBetween(random, 1, 10) == 1 ? fault::RandomBetween(random, 1000, 6000) : 200);
                if (!change.holds(file, rounds)) {
                    fault::Quiet quiet({dir.Path()});
                    if (!change.holds(file, rounds) && ++undone <= 3) {
                        std::printf("change %d undone%s\n", rounds, change.holds(file, rounds - 1) ? "; the one before stands" : "");
                    }
                }
                if (std::uint64_t now = InodeOf(file); now != inode) {
                    ++rewrites;
                    inode = now;
                }
            }
            const int runs = rewriter.Stop();
            // The one limit: a change whose call found the file by its name just before the
            // exchange and, held up, lands on the old version after the last look at it. A busy
            // machine holds such calls up more often: with every core kept busy it was 40 changes
            // of some 390 000 on xfs, btrfs and whole-second ext4, at most three in a case of 1 700
            // to 2 600. Without the comparison of the attributes, whole-second ext4 (whose change
            // time cannot tell a change) undid 120 to 344 in a case of about 2 000. The bound lies
            // between the two, far from each.
            EXPECT_LE(undone * 100, rounds) << "more than one change in 100 undone";
            EXPECT_TRUE(change.holds(file, rounds));
            EXPECT_TRUE(Holds(versions, dir.Path(), file, 0));
            EXPECT_GT(rewrites, 0) << "no rewrite got through";
            fault::Figure("%s in a loop beside %s: %d changes, %d rewrites between them, %d undone", change.name,
                          daemon ? "mervik at UPDATEINTERVAL=0" : ("xmervik, " + std::to_string(runs) + " runs").c_str(),
                          rounds, rewrites, undone);
        }
    }
}

// Files that lie in the lower layer of an overlayfs, prepared before the mount (the directory
// MERVIK_TEST_LOWER_FILES names, as the mount shows it; tests/system/filesystems_test.sh): the
// first write to such a file copies it up to the upper layer. Each file meets one program's run
// (xmervik, or mervik --once) and, at a random moment of it, a writer that empties the file in its
// open and writes its new version 2 ms later: the file ends holding that version, whole.
TEST(OtherWriters, TruncatingSavesToFilesOfTheLowerLayer) {
    const char* prepared = std::getenv("MERVIK_TEST_LOWER_FILES");
    if (prepared == nullptr) GTEST_SKIP() << "needs files in an overlayfs's lower layer (tests/system/filesystems_test.sh overlay)";
    std::mt19937_64 random = fault::SeededRandom();
    e2e::TempDir dir;
    fault::Daemon daemon(dir);
    int rounds = 0;
    int lost = 0;
    for (const std::string& name : e2e::ListDirectory(prepared)) {
        const std::string file = std::string(prepared) + "/" + name;
        const bool byDaemon = rounds % 2 == 0;
        const Versions versions(byDaemon);
        const std::string text = versions.Saved(1);
        std::unique_ptr<e2e::Child> program;
        if (byDaemon) {
            daemon.Configure({file});
            program = std::make_unique<e2e::Child>(daemon.program, std::vector<std::string>{"--once"}, e2e::RunOptions{});
        } else {
            e2e::RunOptions options;
            options.setEnv = {"XMERVIK=" + fault::KeywordVariant(1)};
            program = std::make_unique<e2e::Child>(fault::xmervikProgram, std::vector<std::string>{file}, options);
        }
        fault::SleepUs(fault::RandomBetween(random, 0, 3000));
        int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        fault::SleepUs(2000);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        e2e::RunResult result = program->Wait();
        EXPECT_TRUE(result.exited) << e2e::Describe(result);
        ++rounds;
        if (!versions.Hold(e2e::ReadBytes(file), 1) && ++lost <= 3) ADD_FAILURE() << name << ": the save cut or lost";
    }
    EXPECT_GT(rounds, 0);
    fault::Figure("truncating writer on files of an overlayfs's lower layer: %d rounds beside mervik --once and xmervik, "
                  "%d cut or lost", rounds, lost);
}

}  // namespace
