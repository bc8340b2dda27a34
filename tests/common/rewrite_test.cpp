// SPDX-License-Identifier: ISC
#include "common/rewrite.h"

#include "common/diagnostic.h"
#include "common/text.h"
#include "platform/seam.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Outcome { NotBegun, LeftAsItWas, Replaced };

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotBegun: return "not begun";
        case Outcome::LeftAsItWas: return "left as it was";
        case Outcome::Replaced: return "replaced";
    }
    return "";
}

std::span<const char> Name(const std::string& name) { return std::span<const char>(name.data(), name.size() + 1); }

constexpr std::size_t testLineCapacity = 256;
LeftAlone lastLeftAlone = LeftAlone::None;  // why the last RewriteUpperCase left its file
int lastError = 0;                          // and the error code of the call that failed

// Rewrites the file with a trivial line rule, every line upper-cased, through a line buffer of
// testLineCapacity. `during` runs between the start of the rewrite and its end, while the copy exists.
Outcome RewriteUpperCase(const std::string& name, MissingFile missing,
                         const std::function<void(Rewrite&)>& during = {}, std::uint32_t lockWaitMsecs = 0) {
    static Rewrite rewrite;
    rewrite.lockWaitMsecs = lockWaitMsecs;
    if (!BeginRewrite(rewrite, Name(name), missing)) {
        lastLeftAlone = rewrite.failure.why;
        lastError = rewrite.failure.error;
        return Outcome::NotBegun;
    }
    char line[testLineCapacity];
    std::size_t length = 0;
    while (ReadNextLine(rewrite, line, length)) {
        ToUpperCase(line);
        WriteText(rewrite.output, line);
        WriteLineEnd(rewrite.output);
    }
    if (during) during(rewrite);
    bool replaced = FinishRewrite(rewrite);
    lastLeftAlone = rewrite.failure.why;
    lastError = rewrite.failure.error;
    EXPECT_EQ(replaced, rewrite.failure.why == LeftAlone::None);
    return replaced ? Outcome::Replaced : Outcome::LeftAsItWas;
}

// The rewrite with every file write beyond the limit failing (EFBIG), as on a full disk.
Outcome RewriteUnderSizeLimit(const std::string& name, rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit fileSize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) std::_Exit(2);
    return RewriteUpperCase(name, MissingFile::Skip);
}

struct Status {
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t inode = 0;
};

std::string AccessAcl(const std::string& path) {
    char value[1024];
    ssize_t got = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return got > 0 ? std::string(value, static_cast<std::size_t>(got)) : std::string();
}

Status StatusOf(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {status.st_mode & 07777u, status.st_uid, status.st_gid, status.st_ino};
}

class RewriteTest : public ::testing::Test {
protected:

    std::string PathOf(const std::string& name) const { return dir / name; }
    std::string Put(const std::string& name, std::string_view bytes) const {
        scratch::WriteBytes(PathOf(name), bytes);
        return PathOf(name);
    }
    static std::string Bytes(const std::string& path) { return scratch::ReadBytes(path); }
    // The names in a directory: a temporary file left behind shows here.
    std::set<std::string> Entries(const std::string& sub = "") const {
        std::vector<std::string> names = scratch::ListDirectory(dir / sub);
        return {names.begin(), names.end()};
    }

    scratch::TempDir dir;
};

// The copy replaces the file in one rename (a new inode) and carries the file's permission bits,
// special bits included, and its owner and group.
TEST_F(RewriteTest, ReplacesTheFileKeepingModeAndOwner) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the text\n";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "LINE " + std::to_string(i) + " OF THE TEXT\r\n";
    for (std::uint32_t mode : {0640u, 0602u, 02750u, 04711u}) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
        std::string path = Put("sig.txt", text);
        if (geteuid() == 0) {  // only root may give a file away
            ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        const Status old = StatusOf(path);

        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
        EXPECT_EQ(Bytes(path), expected);
        Status status = StatusOf(path);
        EXPECT_EQ(status.mode, mode);
        EXPECT_EQ(status.owner, old.owner);
        EXPECT_EQ(status.group, old.group);
        EXPECT_NE(status.inode, old.inode);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

TEST_F(RewriteTest, MissingFileIsCreatedEmptyOrSkipped) {
    std::string path = PathOf("new.txt");
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::NotBegun);
    EXPECT_TRUE(Entries().empty());

    mode_t mask = umask(022);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Create), Outcome::Replaced);
    umask(mask);
    EXPECT_EQ(Bytes(path), "");
    EXPECT_EQ(StatusOf(path).mode, 0644u);
    EXPECT_EQ(Entries(), std::set<std::string>{"new.txt"});
}

// The temporary file lies beside the file, has the file's name with the extension "$$$", and is
// private while the copy is being made. A file whose own extension is "$$$" is never its own copy.
TEST_F(RewriteTest, TemporaryNameBesideTheFile) {
    fs::create_directory(dir / "mail.dir");
    struct Case { std::string file; std::string temp; };
    const Case cases[] = {
        {"sig.txt", "sig.$$$"},
        {"sig", "sig.$$$"},
        {"sig.txt.old", "sig.txt.$$$"},
        {"mail.dir/sig", "mail.dir/sig.$$$"},
        {"x.$$$", "x.$$$.$$$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = Put(c.file, "a\n");
        std::string temp = PathOf(c.temp);
        const std::set<std::string> before = Entries(fs::path(c.file).parent_path());
        Outcome outcome = RewriteUpperCase(path, MissingFile::Skip, [&](Rewrite& rewrite) {
            EXPECT_EQ(std::string(rewrite.tempName), fs::path(temp).filename().string());
            EXPECT_EQ(Entries(fs::path(c.file).parent_path()), before) << "the copy has no name until it is whole";
            EXPECT_EQ(Bytes(path), "a\n");
        });
        EXPECT_EQ(outcome, Outcome::Replaced);
        EXPECT_EQ(Bytes(path), "A\r\n");
        EXPECT_FALSE(fs::exists(temp));
        fs::remove(path);
    }
}

// A long leaf is refused only where the copy's name, NAME.$$$, would not fit in 255 characters:
// with an extension the copy's name is no longer than the leaf; without one it is 4 longer.
TEST_F(RewriteTest, LongLeavesAreRefusedOnlyWhereTheCopysNameDoesNotFit) {
    for (std::size_t length = 250; length <= 255; ++length) {
        for (bool withExtension : {true, false}) {
            const std::string leaf = withExtension ? std::string(length - 4, 'n') + ".txt" : std::string(length, 'n');
            const std::size_t tempLength = withExtension ? length : length + 4;
            SCOPED_TRACE(testing::Message() << length << " characters, " << (withExtension ? "with" : "without")
                                            << " an extension");
            const std::string path = Put(leaf, "a\n");
            if (tempLength <= 255) {
                EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
                EXPECT_EQ(Bytes(path), "A\r\n");
            } else {
                EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::NotBegun);
                EXPECT_EQ(lastLeftAlone, LeftAlone::NameTooLong);
                EXPECT_EQ(lastError, ENAMETOOLONG);
                EXPECT_EQ(Bytes(path), "a\n");
            }
            EXPECT_EQ(Entries(), std::set<std::string>{leaf});
            fs::remove(path);
        }
    }
}

TEST_F(RewriteTest, LeftoverTemporaryFileIsRemovedFirst) {
    std::string path = Put("sig.txt", "a\n");
    Put("sig.$$$", "leftover of an earlier run\n");
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
    EXPECT_EQ(Bytes(path), "A\r\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// A link planted at the temporary name is removed, never followed: the file it points to stays.
TEST_F(RewriteTest, LinkAtTemporaryNameIsNotFollowed) {
    std::string path = Put("sig.txt", "a\n");
    std::string victim = Put("victim.txt", "precious\n");
    fs::create_symlink(victim, PathOf("sig.$$$"));
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
    EXPECT_EQ(Bytes(path), "A\r\n");
    EXPECT_EQ(Bytes(victim), "precious\n");
    EXPECT_EQ(Entries(), (std::set<std::string>{"sig.txt", "victim.txt"}));
}

// A symbolic link stays a link; the file it names is rewritten, through a temporary file beside it.
TEST_F(RewriteTest, LinkedFileIsRewrittenAndLinkStays) {
    fs::create_directory(dir / "real");
    std::string target = Put("real/target.txt", "a\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string link = PathOf("link.txt");
    fs::create_symlink("real/target.txt", link);
    Outcome outcome = RewriteUpperCase(link, MissingFile::Create, [&](Rewrite& rewrite) {
        EXPECT_EQ(std::string(rewrite.file.leaf), "target.txt");
        EXPECT_EQ(std::string(rewrite.tempName), "target.$$$");
    });
    EXPECT_EQ(outcome, Outcome::Replaced);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real/target.txt");
    EXPECT_EQ(Bytes(target), "A\r\n");
    EXPECT_EQ(StatusOf(target).mode, 0640u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"link.txt", "real"}));
    EXPECT_EQ(Entries("real"), std::set<std::string>{"target.txt"});
}

// A UNIX socket bound at the path; the descriptor, or -1.
int BindSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// What is not a regular file is left alone, and opening it must not block: a FIFO that no one
// writes would hang a plain open for reading (the alarm ends a test that hangs).
TEST_F(RewriteTest, NotARegularFileIsLeftAlone) {
    fs::create_directory(dir / "sub");
    Put("sub/inside.txt", "x\n");
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0644), 0);
    fs::create_symlink("sub", PathOf("dirlink"));
    fs::create_symlink("nowhere", PathOf("dangling"));
    int socketFd = BindSocket(PathOf("socket"));  // opening it fails, yet it exists
    ASSERT_GE(socketFd, 0);
    const std::string names[] = {PathOf("sub"),      PathOf("fifo"),   PathOf("dirlink"),
                                 PathOf("dangling"), PathOf("socket"), "/dev/null"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        alarm(10);
        for (MissingFile missing : {MissingFile::Create, MissingFile::Skip}) {
            EXPECT_EQ(RewriteUpperCase(name, missing), Outcome::NotBegun);
        }
        alarm(0);
    }
    close(socketFd);
    EXPECT_EQ(Entries(), (std::set<std::string>{"sub", "fifo", "dirlink", "dangling", "socket"}));
    EXPECT_EQ(Entries("sub"), std::set<std::string>{"inside.txt"});
    EXPECT_TRUE(fs::is_fifo(PathOf("fifo")));
    EXPECT_FALSE(fs::exists("/dev/null.$$$"));
}

// A name ending in "/" never denotes a file, whether a file, a directory or nothing has the name
// before the slash; the failure says which, and nothing is made.
TEST_F(RewriteTest, NameEndingInSlashDenotesNoFile) {
    Put("sig.txt", "a\n");
    fs::create_directory(dir / "sub");
    struct Case { std::string name; LeftAlone why; int error; };
    const Case cases[] = {
        {PathOf("sig.txt/"), LeftAlone::NotADirectory, ENOTDIR},
        {PathOf("sig.txt/."), LeftAlone::NotADirectory, ENOTDIR},
        {PathOf("sig.txt//"), LeftAlone::NotADirectory, ENOTDIR},
        {PathOf("new.txt/"), LeftAlone::Missing, ENOENT},
        {PathOf("sub/"), LeftAlone::NotRegular, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RewriteUpperCase(c.name, MissingFile::Create), Outcome::NotBegun);
        EXPECT_EQ(lastLeftAlone, c.why);
        EXPECT_EQ(lastError, c.error);
    }
    EXPECT_EQ(Bytes(PathOf("sig.txt")), "a\n");
    EXPECT_EQ(Entries(), (std::set<std::string>{"sig.txt", "sub"}));
    EXPECT_TRUE(Entries("sub").empty());
}

// A file with no write permission stays as it is. Tests run as root, who may write anything; the
// rewrite still treats a file without any write bit as read-only.
TEST_F(RewriteTest, ReadOnlyFileIsLeftAlone) {
    std::string path = Put("ro.txt", "a\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Create), Outcome::NotBegun);
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(StatusOf(path).mode, 0444u);
    EXPECT_EQ(Entries(), std::set<std::string>{"ro.txt"});
}

// A copy that would not hold the file's text whole is thrown away; a Ctrl-Z that only ends the file,
// or only ends a line, loses no text.
TEST_F(RewriteTest, CopyThatWouldLoseTextIsThrownAway) {
    using namespace std::string_view_literals;
    struct Case { const char* name; std::string_view input; bool replaced; std::string_view output; };
    const Case cases[] = {
        {"zero byte inside a line", "ab\ncd\0ef\ngh\n"sv, false, ""},
        {"Ctrl-Z begins a line before the end", "ab\n\x1A" "cd\n", false, ""},
        {"Ctrl-Z is the very last byte", "ab\r\n\x1A", true, "AB\r\n"},
        {"Ctrl-Z ends the last line", "ab\x1A", true, "AB\r\n"},
        {"Ctrl-Z inside a line", "ab\x1A" "cd\n", true, "AB\r\nCD\r\n"},
        {"Ctrl-Z first, nothing after it", "\x1A", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Put("sig.txt", c.input);
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), c.replaced ? Outcome::Replaced : Outcome::LeftAsItWas);
        EXPECT_EQ(Bytes(path), c.replaced ? c.output : c.input);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

TEST_F(RewriteTest, LineRuleCanRefuseTheCopy) {
    std::string path = Put("sig.txt", "a\n");
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip, [](Rewrite& rewrite) { MarkLostText(rewrite); }),
              Outcome::LeftAsItWas);
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});

    // A rule that stops reading before the end has a copy without the rest: it never replaces the file.
    Put("sig.txt", "a\nb\n");
    static Rewrite rewrite;
    ASSERT_TRUE(BeginRewrite(rewrite, Name(path), MissingFile::Skip));
    char line[testLineCapacity];
    std::size_t length = 0;
    ASSERT_TRUE(ReadNextLine(rewrite, line, length));
    WriteText(rewrite.output, line);
    WriteLineEnd(rewrite.output);
    EXPECT_FALSE(FinishRewrite(rewrite));
    EXPECT_EQ(rewrite.failure.why, LeftAlone::Changed);
    EXPECT_EQ(Bytes(path), "a\nb\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// A temporary name that the copy cannot take (a directory holds it) leaves everything as it was.
TEST_F(RewriteTest, TemporaryFileThatCannotBeCreated) {
    std::string path = Put("sig.txt", "a\n");
    fs::create_directory(dir / "sig.$$$");
    Put("sig.$$$/keep", "k");
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::WriteFailed);
    EXPECT_EQ(lastError, EISDIR) << "the removal of what holds the name failed";
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(Entries("sig.$$$"), std::set<std::string>{"keep"});
}

// Writes that fail on the way (a file-size limit, as a full disk would) leave the file as it was and
// no copy behind, and the failure keeps the write's error code. The limit is set in a child process
// so that nothing else is affected by it.
TEST_F(RewriteTest, FailingWritesLeaveTheFile) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "a line of text to copy\n";
    std::string path = Put("big.txt", text);
    for (rlim_t limit : {rlim_t{0}, rlim_t{1000}, rlim_t{text.size() + 300 - 1}}) {
        SCOPED_TRACE("size limit " + std::to_string(limit));
        EXPECT_EXIT(std::_Exit(RewriteUnderSizeLimit(path, limit) == Outcome::LeftAsItWas &&
                                       lastLeftAlone == LeftAlone::WriteFailed && lastError == EFBIG
                                   ? 0
                                   : 1),
                    ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(Bytes(path), text);
        EXPECT_EQ(Entries(), std::set<std::string>{"big.txt"});
    }
}

// A copy of several write-ahead steps: its disk writing is started on the way, the copy is exact,
// and a write that fails after the first steps still leaves the file as it was.
TEST_F(RewriteTest, BigCopyIsWrittenAheadAndStaysExact) {
    const std::string row = "a line of text to copy, some eighty bytes long, as lines in big files often are\n";
    std::string text;
    while (text.size() < 2 * writeAheadStep + 5000) text += row;
    std::string expected;
    std::string upper = row.substr(0, row.size() - 1);
    ToUpperCase(std::span<char>(upper.data(), upper.size() + 1));
    for (std::size_t at = 0; at < text.size(); at += row.size()) expected += upper + "\r\n";
    std::string path = Put("big.txt", text);

    std::uint64_t writtenAhead = 0;
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip, [&](Rewrite& rewrite) { writtenAhead = rewrite.output.sink.writtenAhead; }),
              Outcome::Replaced);
    EXPECT_EQ(writtenAhead, 2 * writeAheadStep);
    EXPECT_TRUE(Bytes(path) == expected);

    path = Put("big.txt", text);
    const rlim_t limit = writeAheadStep + writeAheadStep / 2;
    EXPECT_EXIT(std::_Exit(RewriteUnderSizeLimit(path, limit) == Outcome::LeftAsItWas ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(Bytes(path) == text);
    EXPECT_EQ(Entries(), std::set<std::string>{"big.txt"});
}

// Another writer during the copy wins: whatever it did to the file stays, the copy is thrown away
// (the file "changed"), and nothing is left beside it.
TEST_F(RewriteTest, FileChangedMeanwhileKeepsTheChange) {
    const std::string text = "first line\nsecond line\n";
    struct Case { const char* name; bool existed; std::function<void(const std::string&)> write; std::string after; };
    const Case cases[] = {
        {"a new file renamed over it", true, [&](const std::string& path) {
             fs::rename(Put("editor.tmp", "the editor's text\n"), path);
         }, "the editor's text\n"},
        {"a file made where none was", false, [&](const std::string& path) {
             fs::rename(Put("editor.tmp", "the editor's text\n"), path);
         }, "the editor's text\n"},
        {"a line appended by name", true, [](const std::string& path) {
             scratch::AppendBytes(path, "appended\n");
         }, text + "appended\n"},
        {"emptied and written anew in place, same size", true, [&](const std::string& path) {
             scratch::OverwriteInPlace(path, "FIRST LINE\nSECOND LINE\n");
         }, "FIRST LINE\nSECOND LINE\n"},
        {"cut short in place", true, [](const std::string& path) {
             ASSERT_EQ(truncate(path.c_str(), 5), 0);
         }, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = PathOf("sig.txt");
        if (c.existed) Put("sig.txt", text);
        Outcome outcome = RewriteUpperCase(path, MissingFile::Create, [&](Rewrite&) { c.write(path); });
        EXPECT_EQ(outcome, Outcome::LeftAsItWas) << OutcomeName(outcome);
        EXPECT_EQ(lastLeftAlone, LeftAlone::Changed);
        EXPECT_EQ(Bytes(path), c.after);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        fs::remove(path);
    }
}

// A line that fills the line buffer whole cannot be copied whole: the file is left as it stands,
// and the copy stops there. One character less fits.
TEST_F(RewriteTest, LineThatFillsTheBufferLeavesTheFile) {
    struct Case { std::size_t length; bool replaced; };
    constexpr Case cases[] = {{testLineCapacity - 1, true}, {testLineCapacity, false}, {100 * testLineCapacity, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text = "short\n" + std::string(c.length, 'x') + "\nshort\n";
        std::string path = Put("sig.txt", text);
        std::uint64_t written = 0;
        Outcome outcome = RewriteUpperCase(path, MissingFile::Skip, [&](Rewrite& rewrite) {
            written = rewrite.output.sink.putOut + rewrite.output.sink.count;
        });
        EXPECT_EQ(outcome, c.replaced ? Outcome::Replaced : Outcome::LeftAsItWas);
        if (c.replaced) continue;
        EXPECT_EQ(lastLeftAlone, LeftAlone::LineTooLong);
        EXPECT_EQ(written, 7u) << "nothing behind the long line is copied";
        EXPECT_EQ(Bytes(path), text);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

// In a sticky directory that everyone may write, an entry at the temporary name that the runner
// may not remove (root's, the runner being nobody) stays as it is: the copy takes a fresh name made
// exclusively, with unnamed files and without them, and nothing else is left. The directory's owner
// may remove the entry, which then goes as any leftover does. A fresh name longer than a name may
// be leaves the file as it was.
TEST_F(RewriteTest, AnEntryTheRunnerMayNotRemoveSendsTheCopyToAFreshName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the rewrite as another user; run as root (CI does)";
    constexpr uid_t nobody = 65534;
    // NAME.$$$ of 248 bytes: its fresh name, with "." and six more, has 255, the most a name may have.
    const std::string longest = std::string(244, 'n') + ".txt";
    const std::string tooLong = std::string(245, 'n') + ".txt";
    struct Case { const char* name; std::string leaf; bool runnerOwnsDirectory; LeftAlone why; };
    const Case cases[] = {
        {"root's entry", "sig.txt", false, LeftAlone::None},
        {"the runner's directory", "sig.txt", true, LeftAlone::None},
        {"a fresh name of 255 bytes", longest, false, LeftAlone::None},
        {"a fresh name of 256 bytes", tooLong, false, LeftAlone::NameTooLong},
    };
    for (const Case& c : cases) {
        for (bool unnamed : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (unnamed ? ", unnamed files" : ", no unnamed files"));
            fs::remove_all(dir / "shared");
            fs::create_directory(dir / "shared");
            ASSERT_EQ(chmod(PathOf("shared").c_str(), 01777), 0);
            if (c.runnerOwnsDirectory) {
                ASSERT_EQ(chown(PathOf("shared").c_str(), nobody, nobody), 0);
            }
            const std::string path = Put("shared/" + c.leaf, "a\n");
            ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
            std::string entryLeaf = c.leaf;
            entryLeaf.replace(entryLeaf.size() - 3, 3, "$$$");
            const std::string entry = Put("shared/" + entryLeaf, "root's own\n");
            EXPECT_EXIT(
                {
                    if (setgid(nobody) != 0 || setuid(nobody) != 0) std::_Exit(255);
                    SeamReset();
                    SeamWithoutUnnamedFiles(!unnamed);
                    RewriteUpperCase(path, MissingFile::Skip);
                    std::_Exit(static_cast<int>(lastLeftAlone));
                },
                ::testing::ExitedWithCode(static_cast<int>(c.why)), "");
            EXPECT_EQ(Bytes(path), c.why == LeftAlone::None ? "A\r\n" : "a\n");
            if (c.runnerOwnsDirectory) {
                EXPECT_EQ(Entries("shared"), std::set<std::string>{c.leaf}) << "the leftover is removed";
            } else {
                EXPECT_EQ(Bytes(entry), "root's own\n");
                EXPECT_EQ(Entries("shared"), (std::set<std::string>{entryLeaf, c.leaf}));
            }
        }
    }
}

// A lock held by another process (on the directory, the file, or a copy at the temporary name) is
// waited for no longer than asked, and the file is left as it was.
TEST_F(RewriteTest, LockHeldElsewhereLeavesTheFileBusy) {
    std::string path = Put("sig.txt", "a\n");
    std::string copy = Put("sig.$$$", "another run's live copy\n");
    for (const std::string& locked : {dir.Path(), path, copy}) {
        SCOPED_TRACE(locked);
        scratch::HeldLock lock(locked);
        EXPECT_NE(RewriteUpperCase(path, MissingFile::Skip, {}, 50), Outcome::Replaced);
        EXPECT_EQ(lastLeftAlone, LeftAlone::Busy);
        EXPECT_EQ(Bytes(path), "a\n");
        EXPECT_EQ(Bytes(copy), "another run's live copy\n");
    }
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced) << "an unlocked leftover is removed";
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// Only a cause in the file, in the runner's rights or in a file system that cannot exchange names
// outlasts the rewrite that met it; an error that may pass (a failed read or write, a full disk, a held lock, a save meanwhile) is tried again.
TEST(Refusals, OnlyACauseInTheFileOrTheRunnersRightsIsLasting) {
    struct Case { RewriteFailure failure; bool lasting; };
    const Case cases[] = {
        {{LeftAlone::LineTooLong, 0}, true},
        {{LeftAlone::LostText, 0}, true},
        {{LeftAlone::NoExchange, EINVAL}, true},
        {{LeftAlone::AttributesNotKept, EPERM}, true},
        {{LeftAlone::AttributesNotKept, ENOTSUP}, true},
        {{LeftAlone::AttributesNotKept, EIO}, false},
        {{LeftAlone::AttributesNotKept, EMFILE}, false},
        {{LeftAlone::ReadFailed, EIO}, false},
        {{LeftAlone::WriteFailed, ENOSPC}, false},
        {{LeftAlone::Busy, EWOULDBLOCK}, false},
        {{LeftAlone::Changed, 0}, false},
        {{LeftAlone::NotWritable, EACCES}, false},
        {{LeftAlone::Missing, ENOENT}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ReasonText(c.failure.why) << ", errno " << c.failure.error);
        EXPECT_EQ(OutlastsTheRewrite(c.failure), c.lasting);
    }
}

// The check through the rewrite's own steps, with the line buffer of RewriteUpperCase.
RewriteFailure Check(const std::string& name, MissingFile missing) {
    static Rewrite rewrite;
    char line[testLineCapacity];
    return CheckRewrite(rewrite, Name(name), missing, line);
}

// The check and the rewrite decide by one code path: for each file, and for each fault of a step
// before the copy's first byte, the check finds what the rewrite then meets, and changes nothing.
TEST_F(RewriteTest, CheckFindsWhatTheRewriteMeets) {
    using namespace std::string_view_literals;
    fs::create_directory(dir / "sub");
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0644), 0);
    const std::string tooLong = PathOf(std::string(250, 'n') + ".txt12345");
    struct Case { std::string name; std::string_view bytes; MissingFile missing; LeftAlone why; SeamOp op; int error; };
    const std::string fits = std::string(testLineCapacity - 1, 'x') + "\r\n";
    const std::string full = std::string(testLineCapacity, 'x');
    const Case cases[] = {
        {"good.txt", "a\r\nb\x1A", MissingFile::Skip, LeftAlone::None, SeamOp::SysRead, 0},
        {"fits.txt", fits, MissingFile::Skip, LeftAlone::None, SeamOp::SysRead, 0},
        {"none.txt", {}, MissingFile::Create, LeftAlone::None, SeamOp::SysRead, 0},
        {"gone.txt", {}, MissingFile::Skip, LeftAlone::Missing, SeamOp::SysRead, 0},
        {"nodir/none.txt", {}, MissingFile::Create, LeftAlone::Missing, SeamOp::SysRead, 0},
        {"sub", {}, MissingFile::Create, LeftAlone::NotRegular, SeamOp::SysRead, 0},
        {"fifo", {}, MissingFile::Create, LeftAlone::NotRegular, SeamOp::SysRead, 0},
        {"sig.txt/", {}, MissingFile::Create, LeftAlone::Missing, SeamOp::SysRead, 0},
        {"zero.txt", "a\0b\n"sv, MissingFile::Skip, LeftAlone::LostText, SeamOp::SysRead, 0},
        {"ctrlz.txt", "a\n\x1A" "b\n", MissingFile::Skip, LeftAlone::LostText, SeamOp::SysRead, 0},
        {"long.txt", full, MissingFile::Skip, LeftAlone::LineTooLong, SeamOp::SysRead, 0},
        {"script.sh", "#!/bin/sh\necho\n", MissingFile::Skip, LeftAlone::Script, SeamOp::SysRead, 0},
        {"attributes.txt", "a\n", MissingFile::Skip, LeftAlone::AttributesNotKept, SeamOp::SysCopyAttributes, EPERM},
        {"unreadable.txt", "a\n", MissingFile::Skip, LeftAlone::NotReadable, SeamOp::SysOpenReadAt, EACCES},
        {"write-leased.txt", "a\n", MissingFile::Skip, LeftAlone::OpenForWriting, SeamOp::SysOpenReadAt, EAGAIN},
        {"failing.txt", "a\n", MissingFile::Skip, LeftAlone::ReadFailed, SeamOp::SysRead, EIO},
        {"nospace.txt", "a\n", MissingFile::Skip, LeftAlone::WriteFailed, SeamOp::SysCreateUnnamed, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(c.name);
        if (!c.bytes.empty()) Put(c.name, std::string(c.bytes));
        const std::set<std::string> before = Entries();
        SeamReset();
        if (c.error != 0) SeamFail(c.op, 1, c.error);
        EXPECT_EQ(static_cast<int>(Check(path, c.missing).why), static_cast<int>(c.why)) << "the check";
        EXPECT_EQ(Entries(), before) << "the check makes nothing";
        if (!c.bytes.empty()) {
            EXPECT_EQ(Bytes(path), std::string(c.bytes));
        }
        SeamReset();
        if (c.error != 0) SeamFail(c.op, 1, c.error);
        RewriteUpperCase(path, c.missing);
        SeamReset();
        EXPECT_EQ(static_cast<int>(lastLeftAlone), static_cast<int>(c.why)) << "the rewrite";
    }
    EXPECT_EQ(static_cast<int>(Check(tooLong, MissingFile::Create).why), static_cast<int>(LeftAlone::NameTooLong));
}

// The check keeps no lock and waits for none, nor for times that a rewrite would wait to settle,
// removes no leftover, and where the file system has no unnamed files makes no copy at all, and
// says so.
// What the system says when the file may not be read or written stays with the reason: a
// read-only file system is told in its words, a check the system could not make in its own, never
// as a refusal. In a directory allowed at start, under Landlock, an open that the permissions
// allow but that fails twice (as the confinement refuses a directory mounted again) is outside
// those directories; one that fails once is a refusal of the moment, passed at the second try;
// one the permissions refuse, or any refusal where Landlock does not bind the process, is not
// readable.
TEST_F(RewriteTest, TheSystemsWordsForARefusalStayWithTheReason) {
    const std::string path = Put("sig.txt", "a\n");
    const std::string fresh = PathOf("new.txt");
    AllowedDirectories unconfined;
    int error = 0;
    ASSERT_EQ(AllowDirectoryOf(unconfined, Name(path), error), AllowOutcome::Added);
    for (std::size_t i = 0; i < unconfined.count; ++i) close(unconfined.held[i]);
    AllowedDirectories confined = unconfined;
    confined.filesConfined = true;
    struct Fault { SeamOp op; int error; bool lasting; };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        const AllowedDirectories* allowed;
        bool missing;  // the name denotes nothing yet: the rewrite would make the file
        LeftAlone why;
        const char* text;
    };
    const Case cases[] = {
        {"a read-only file system", {{SeamOp::SysMayWriteAt, EROFS, false}}, nullptr, false, LeftAlone::NotWritable,
         "read-only file system"},
        {"no right to write", {{SeamOp::SysMayWriteAt, EACCES, false}}, nullptr, false, LeftAlone::NotWritable,
         "not writable"},
        {"the write check not made: an input/output error", {{SeamOp::SysMayWriteAt, EIO, false}}, nullptr, false,
         LeftAlone::ReadFailed, "could not be read: input/output error"},
        {"the write check not made: no memory", {{SeamOp::SysMayWriteAt, ENOMEM, false}}, &confined, false,
         LeftAlone::ReadFailed, "could not be read: out of memory"},
        {"the look at the open file not made", {{SeamOp::SysStatOpen, ENOMEM, false}}, nullptr, false,
         LeftAlone::ReadFailed, "could not be read: out of memory"},
        {"a lock the system could not take", {{SeamOp::SysLockWithin, ENOLCK, false}}, nullptr, false,
         LeftAlone::Busy, "no locks available"},
        {"no right to write in the directory", {{SeamOp::SysMayWriteDirectory, EACCES, false}}, nullptr, true,
         LeftAlone::DirectoryNotWritable, "its directory is not writable"},
        {"the directory's check not made", {{SeamOp::SysMayWriteDirectory, EIO, false}}, nullptr, true,
         LeftAlone::ReadFailed, "could not be read: input/output error"},
        {"refused beside the permissions, twice", {{SeamOp::SysOpenReadAt, EACCES, true}}, &confined, false,
         LeftAlone::OutsideAllowed, "outside the directories allowed at start (restart the daemon)"},
        {"refused beside the permissions once", {{SeamOp::SysOpenReadAt, EACCES, false}}, &confined, false,
         LeftAlone::None, ""},
        {"refused by the permissions", {{SeamOp::SysOpenReadAt, EACCES, true}, {SeamOp::SysMayReadAt, EACCES, true}},
         &confined, false, LeftAlone::NotReadable, "not readable"},
        {"refused where Landlock does not bind", {{SeamOp::SysOpenReadAt, EACCES, true}}, &unconfined, false,
         LeftAlone::NotReadable, "not readable"},
        {"refused, no directories allowed", {{SeamOp::SysOpenReadAt, EACCES, true}}, nullptr, false,
         LeftAlone::NotReadable, "not readable"},
    };
    static Rewrite rewrite;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeamReset();
        for (const Fault& fault : c.faults) {
            if (fault.lasting) {
                SeamFailFrom(fault.op, 1, fault.error);
            } else {
                SeamFail(fault.op, 1, fault.error);
            }
        }
        rewrite.allowed = c.allowed;
        const bool begun = BeginRewrite(rewrite, Name(c.missing ? fresh : path), MissingFile::Create);
        SeamReset();
        EXPECT_EQ(begun, c.why == LeftAlone::None);
        if (begun) {
            LeaveFile(rewrite, LeftAlone::MessageNotWritable);
            EXPECT_FALSE(FinishRewrite(rewrite));
        }
        if (!begun) {
            EXPECT_EQ(rewrite.failure.why, c.why);
            EXPECT_STREQ(FailureText(rewrite.failure.why, rewrite.failure.error), c.text);
        }
    }
    rewrite.allowed = nullptr;
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_FALSE(fs::exists(fresh));
}

// A look of the last checks that fails (the file's description, its attributes, its flags, its
// lease) tells no change: the file is left with what the system said, never as changed meanwhile.
TEST_F(RewriteTest, ALookOfTheLastChecksThatFailsIsNoChange) {
    const std::string path = PathOf("sig.txt");
    struct Look { const char* name; SeamOp op; };
    const Look looks[] = {
        {"the file's description at its name", SeamOp::SysStatAt},
        {"its attributes", SeamOp::SysListAttributes},
        {"its inode flags", SeamOp::SysReadFlags},
        {"its lease", SeamOp::SysLeaseHeld},
    };
    for (bool afterTheExchange : {false, true}) {
        for (const Look& look : looks) {
            SCOPED_TRACE(::testing::Message() << look.name << (afterTheExchange ? ", after the exchange" : ", before it"));
            // A rewrite without a fault counts the look's calls up to the exchange, or up to its end.
            Put("sig.txt", "a\nb\n");
            SeamReset();
            std::uint64_t calls = 0;
            const auto count = [&look, &calls](const SeamCall&) { calls = SeamCalls(look.op); };
            if (afterTheExchange) {
                SeamAfter(SeamOp::SysExchangeAt, count);
            } else {
                SeamBefore(SeamOp::SysExchangeAt, count);
            }
            ASSERT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
            ASSERT_LT(calls, SeamCalls(look.op)) << "no such look after the exchange";
            ASSERT_GT(calls, 0u) << "no such look before the exchange";
            // The last of them before the exchange, or the first after it, fails.
            Put("sig.txt", "a\nb\n");
            SeamReset();
            SeamFail(look.op, afterTheExchange ? calls + 1 : calls, EIO);
            EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
            SeamReset();
            EXPECT_EQ(lastLeftAlone, LeftAlone::ReadFailed);
            EXPECT_STREQ(FailureText(lastLeftAlone, lastError), "could not be read: input/output error");
            EXPECT_EQ(Bytes(path), "a\nb\n");
            EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        }
    }
}

// The copy's attributes read back to be compared with the file's: where the copy's cannot be
// read, the file's are read again to tell a change, and a look at the file that fails too leaves
// it in the system's words, not as a file changed meanwhile.
TEST_F(RewriteTest, ALookAtTheFilesAttributesThatFailsIsNoChange) {
    const std::string path = PathOf("sig.txt");
    struct Case { int error; const char* text; };
    for (const Case& c : {Case{EIO, "could not be read: input/output error"}, Case{ENOMEM, "could not be read: out of memory"}}) {
        SCOPED_TRACE(c.text);
        Put("sig.txt", "a\n");
        SeamReset();
        // The first listing is the snapshot's; the copy's, made at the first byte that differs,
        // and the file's after it fail.
        SeamFailFrom(SeamOp::SysListAttributes, 2, c.error);
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
        const std::uint64_t listings = SeamCalls(SeamOp::SysListAttributes);
        SeamReset();
        EXPECT_EQ(listings, 3u);
        EXPECT_EQ(lastLeftAlone, LeftAlone::ReadFailed);
        EXPECT_STREQ(FailureText(lastLeftAlone, lastError), c.text);
        EXPECT_EQ(Bytes(path), "a\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

// A copy whose attributes cannot be read back, where the file is as seen, is left with the
// system's words: nothing shows the copy kept them, and the failure is no refusal of the rights.
TEST_F(RewriteTest, ACopyThatCannotBeReadBackIsToldInTheSystemsWords) {
    const std::string path = PathOf("sig.txt");
    for (int error : {EIO, ENOMEM}) {
        SCOPED_TRACE(error);
        Put("sig.txt", "a\n");
        SeamReset();
        // The first listing is the snapshot's, the second the copy's read-back.
        SeamFail(SeamOp::SysListAttributes, 2, error);
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
        SeamReset();
        EXPECT_EQ(lastLeftAlone, LeftAlone::AttributesNotKept);
        EXPECT_EQ(lastError, error);
        EXPECT_EQ(Bytes(path), "a\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

TEST_F(RewriteTest, CheckTakesNoLockAndLeavesWhatItFinds) {
    std::string path = Put("sig.txt", "a\n");
    std::string leftover = Put("sig.$$$", "a leftover\n");
    static Rewrite rewrite;
    char line[testLineCapacity];
    SeamReset();
    SeamFailFrom(SeamOp::SysTimesSettled, 1, EAGAIN);
    // While the check reads the file, another process takes both locks at once: the check keeps neither.
    const auto lockableNow = [](const std::string& name) {
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        return locked;
    };
    int looks = 0;
    SeamAfter(SeamOp::SysRead, [&](const SeamCall&) {
        if (looks++ != 0) return;
        EXPECT_TRUE(lockableNow(dir.Path())) << "the directory's lock kept";
        EXPECT_TRUE(lockableNow(path)) << "the file's lock kept";
    });
    EXPECT_EQ(static_cast<int>(CheckRewrite(rewrite, Name(path), MissingFile::Skip, line).why),
              static_cast<int>(LeftAlone::None));
    EXPECT_GT(looks, 0);
    EXPECT_FALSE(rewrite.checkMadeNoCopy);
    EXPECT_EQ(SeamCalls(SeamOp::SysStatSettled), 0u) << "the check waits for no clock tick";
    SeamReset();
    SeamWithoutUnnamedFiles(true);
    // The only files it makes are the two empty ones that ask whether names can be exchanged, each
    // at a fresh temporary name, never at the one a rewrite would take for a leftover.
    std::set<std::string> made;
    SeamAfter(SeamOp::SysCreateExclusiveAt, [&](const SeamCall&) {
        for (const std::string& name : Entries()) {
            if (name != "sig.txt" && name != "sig.$$$") made.insert(name);
        }
    });
    EXPECT_EQ(static_cast<int>(CheckRewrite(rewrite, Name(path), MissingFile::Skip, line).why),
              static_cast<int>(LeftAlone::None));
    EXPECT_TRUE(rewrite.checkMadeNoCopy);
    EXPECT_EQ(SeamCalls(SeamOp::SysCreateExclusiveAt), 2u);
    EXPECT_EQ(made.size(), 2u);
    for (const std::string& name : made) EXPECT_EQ(name.rfind("sig.$$$.", 0), 0u) << name;
    SeamReset();
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(Bytes(leftover), "a leftover\n");
    EXPECT_EQ(Entries(), (std::set<std::string>{"sig.$$$", "sig.txt"}));
}

// What another process holds of the file now, its lock or its directory's, or the file open for
// writing, leaves it in the rewrite that waits in vain, and the check, which does not wait, finds it so.
TEST_F(RewriteTest, CheckFindsTheLocksAndWritersTheRewriteMeets) {
    const std::string path = Put("sig.txt", "a\n");
    struct Case { const char* name; bool directoryLocked; bool fileLocked; bool openForWriting; LeftAlone why; };
    const Case cases[] = {
        {"nothing held", false, false, false, LeftAlone::None},
        {"the directory locked", true, false, false, LeftAlone::Busy},
        {"the file locked", false, true, false, LeftAlone::Busy},
        {"the file open for writing", false, false, true, LeftAlone::OpenForWriting},
    };
    SeamReset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<scratch::HeldLock> directoryLock;
        std::optional<scratch::HeldLock> fileLock;
        if (c.directoryLocked) directoryLock.emplace(dir.Path());
        if (c.fileLocked) fileLock.emplace(path);
        const int writer = c.openForWriting ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        EXPECT_EQ(static_cast<int>(Check(path, MissingFile::Skip).why), static_cast<int>(c.why)) << "the check";
        const Outcome outcome = RewriteUpperCase(path, MissingFile::Skip);
        EXPECT_EQ(static_cast<int>(lastLeftAlone), static_cast<int>(c.why)) << "the rewrite";
        if (writer >= 0) close(writer);
        if (outcome == Outcome::Replaced) Put("sig.txt", "a\n");
        EXPECT_EQ(Bytes(path), "a\n");
    }
}

// Another writer landing in each window of the rewrite, deterministically, at the seam's named
// points: before the copy is given the file's attributes, after the read that met the end, after
// the copy got its temporary name, just before the exchange of names and just after it. Whatever the writer did stands: the file ends as the writer
// left it, whether on the old version (the rewrite then leaves the file) or on the new one.
struct Writer {
    const char* name;
    void (*write)(const std::string& path);
    bool attribute = false;  // changes an attribute, not the text (which a write before the first read gives the copy)
    // Only the change time tells this writer, and between the last check and the exchange of names
    // nothing but a lease can: the exchange sets the change time itself (RELIABILITY.md, Limits).
    bool onlyTheChangeTimeTells = false;
};

void SameSizeInPlace(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "2nd line", 8, 11), 8);
    close(fd);
}

// A same-size write whose modification time is then put back, as rsync -t or touch -r would: only
// the change time tells it.
void SameSizeWithItsTimePutBack(const std::string& path) {
    struct stat before{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    SameSizeInPlace(path);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void RenameSave(const std::string& path) {
    const std::string saved = path + ".editor";
    scratch::WriteBytes(saved, "the editor's text\n");
    ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
}

// setfacl -m u:nobody:r: the access ACL as the system stores it (version 2, then tag, permissions
// and id of each entry), mask and group r, so the mode bits stay as they were.
void AclEntryAdded(const std::string& path) {
    struct Entry { std::uint16_t tag; std::uint16_t permissions; std::uint32_t id; };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t noId = 0xFFFFFFFF;
    const Entry entries[] = {{0x01, 6, noId}, {0x02, 4, 65534}, {0x04, 4, noId}, {0x10, 4, noId}, {0x20, 4, noId}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0) << errno;
}

int FlagsOf(const std::string& path);

std::string UserNote(const std::string& path) {
    char value[64];
    ssize_t got = getxattr(path.c_str(), "user.note", value, sizeof value);
    return got > 0 ? std::string(value, static_cast<std::size_t>(got)) : std::string();
}

void NoteSet(const std::string& path) {
    ASSERT_EQ(setxattr(path.c_str(), "user.note", "set meanwhile", 13, 0), 0) << errno;
}

// chattr +d: the file is left out of dumps.
void NoDumpSet(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << errno;
    flags |= FS_NODUMP_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << errno;
    close(fd);
}

constexpr Writer otherWriters[] = {
    {"append", [](const std::string& path) { scratch::AppendBytes(path, "appended\n"); }},
    {"same-size write in place", SameSizeInPlace},
    {"same-size write, its time put back", SameSizeWithItsTimePutBack, false, true},
    {"truncate and write", [](const std::string& path) { scratch::OverwriteInPlace(path, "FIRST LINE\nSECOND LINE\n"); }},
    {"rename save", RenameSave},
    {"chmod", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, true},
    {"ACL entry added", AclEntryAdded, true},
    {"user attribute set", NoteSet, true},
    {"inode flag set", NoDumpSet, true},
};

struct Window {
    const char* name;
    SeamOp op;
    bool after;
    bool onlyAtEnd;  // after a read: the one that met the end
    std::uint64_t exchanges;  // exchanges of names the rewrite makes: none once it has seen the change
};

constexpr Window rewriteWindows[] = {
    {"before the copy is given the attributes", SeamOp::SysCopyAttributes, false, false, 0},
    {"after the last read", SeamOp::SysRead, true, true, 0},
    {"after the copy is named", SeamOp::SysGiveName, true, false, 0},
    {"before the exchange", SeamOp::SysExchangeAt, false, false, 2},
    {"after the exchange", SeamOp::SysExchangeAt, true, false, 1},
};

struct Landed {
    bool done = false;
    std::string bytes;   // the file at the name once the writer was done
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t inode = 0;
    std::string acl;
    std::string note;
    int flags = 0;
};

// Puts the writer at the window, once; what it left is recorded in landed.
void PutWriterAt(const Window& window, const Writer& writer, const std::string& path, Landed& landed) {
    SeamHook hook = [&window, &writer, &path, &landed](const SeamCall& call) {
        if (landed.done || (window.onlyAtEnd && call.result != 0)) return;
        landed.done = true;
        writer.write(path);
        landed.bytes = scratch::ReadBytes(path);
        const Status status = StatusOf(path);
        landed.mode = status.mode;
        landed.owner = status.owner;
        landed.group = status.group;
        landed.inode = status.inode;
        landed.acl = AccessAcl(path);
        landed.note = UserNote(path);
        landed.flags = FlagsOf(path);
    };
    if (window.after) {
        SeamAfter(window.op, hook);
    } else {
        SeamBefore(window.op, hook);
    }
}

// The windows are those of a file system that grants no leases: the writer's calls are this
// process's own, and a lease held would keep them waiting in their open for the system's
// lease-break time. The lease's windows are tried with writers of their own (LeaseTest).
void ResetWithoutLeases() {
    SeamReset();
    SeamWithoutLeases(true);
}

class RewriteWindowTest : public RewriteTest {
protected:
    void SetUp() override { ResetWithoutLeases(); }
    void TearDown() override { SeamReset(); }

    // The writer at every window, with times that tell a change and with whole-second ones.
    void ExpectTheWriterStandsInEveryWindow(const Writer& writer) {
        const std::string text = "first line\nsecond line\n";
        const std::string path = PathOf("sig.txt");
        for (bool wholeSeconds : {false, true}) {
            for (const Window& window : rewriteWindows) {
                if (window.op == SeamOp::SysCopyAttributes && !writer.attribute) continue;
                if (writer.onlyTheChangeTimeTells && !wholeSeconds && window.op == SeamOp::SysExchangeAt &&
                    !window.after) {
                    continue;
                }
                SCOPED_TRACE(::testing::Message() << writer.name << " " << window.name
                                                  << (wholeSeconds ? ", whole-second times" : ""));
                ResetWithoutLeases();
                SeamWholeSecondTimes(wholeSeconds);
                fs::remove(path);  // a fresh file: no mode, owner or ACL of the row before
                Put("sig.txt", text);
                Landed landed;
                PutWriterAt(window, writer, path, landed);
                Outcome outcome = RewriteUpperCase(path, MissingFile::Skip);
                ASSERT_TRUE(landed.done);
                // A change of attributes before the copy has them leaves the file at once.
                if (window.op == SeamOp::SysCopyAttributes && outcome == Outcome::NotBegun) outcome = Outcome::LeftAsItWas;
                EXPECT_EQ(outcome, window.after && window.op == SeamOp::SysExchangeAt ? Outcome::Replaced
                                                                                       : Outcome::LeftAsItWas);
                EXPECT_EQ(Bytes(path), landed.bytes);
                EXPECT_EQ(StatusOf(path).mode, landed.mode);
                EXPECT_EQ(StatusOf(path).owner, landed.owner);
                EXPECT_EQ(StatusOf(path).group, landed.group);
                EXPECT_EQ(StatusOf(path).inode, landed.inode);
                EXPECT_EQ(AccessAcl(path), landed.acl);
                EXPECT_EQ(UserNote(path), landed.note);
                EXPECT_EQ(FlagsOf(path), landed.flags);
                EXPECT_EQ(SeamCalls(SeamOp::SysExchangeAt), window.exchanges);
                EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
            }
        }
    }
};

TEST_F(RewriteWindowTest, OtherWritersChangeStandsInEveryWindow) {
    for (const Writer& writer : otherWriters) ExpectTheWriterStandsInEveryWindow(writer);
}

// A chown by another writer leaves the mode as it was, so that only the owner tells it.
TEST_F(RewriteWindowTest, AnotherOwnerGivenMeanwhileStands) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user; run as root (CI does)";
    ExpectTheWriterStandsInEveryWindow({"chown", [](const std::string& path) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }});
}

// A file made at a missing name while the rewrite makes it is never replaced by the empty copy, on
// every kind of file system: with unnamed files, with a rename that never replaces, with hard
// links alone; with none of these the file is not made at all.
TEST_F(RewriteWindowTest, FileMadeAtMissingNameStands) {
    struct Case { const char* name; bool unnamed; bool renameFlags; bool links; bool made; };
    constexpr Case cases[] = {
        {"unnamed files", true, true, true, true},
        {"no unnamed files", false, true, true, true},
        {"no unnamed files, no rename flags", false, false, true, true},
        {"no unnamed files, no rename flags, no links", false, false, false, false},
    };
    const std::string path = PathOf("new.txt");
    for (const Case& c : cases) {
        for (bool writer : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (writer ? ", another writer makes the file" : ""));
            ResetWithoutLeases();
            SeamWithoutUnnamedFiles(!c.unnamed);
            SeamWithoutExchange(!c.renameFlags);
            if (!c.links) SeamFailFrom(SeamOp::SysLinkAt, 1, EPERM);
            bool made = false;
            SeamHook makeFile = [&](const SeamCall&) {
                if (!writer || made) return;
                made = true;
                scratch::WriteBytes(path, "made meanwhile\n");
            };
            for (SeamOp op : {SeamOp::SysGiveName, SeamOp::SysRenameNoReplaceAt, SeamOp::SysLinkAt}) SeamBefore(op, makeFile);
            Outcome outcome = RewriteUpperCase(path, MissingFile::Create);
            if (writer && c.made) {
                EXPECT_EQ(outcome, Outcome::LeftAsItWas);
                EXPECT_EQ(lastLeftAlone, LeftAlone::Changed);
            } else {
                EXPECT_EQ(outcome, c.made ? Outcome::Replaced : Outcome::LeftAsItWas);
            }
            EXPECT_EQ(scratch::PathExists(path), c.made || writer);
            if (writer || c.made) {
                EXPECT_EQ(Bytes(path), writer ? "made meanwhile\n" : "");
            }
            EXPECT_EQ(Entries(), scratch::PathExists(path) ? std::set<std::string>{"new.txt"} : std::set<std::string>{});
            fs::remove(path);
        }
    }
}

// Where the file system cannot exchange names, the copy could only be renamed over the file, and a
// save landing meanwhile would be lost: the file is left as it was, nothing stays beside it, and
// the check, which asks the file system with two names of its own, finds the same.
TEST_F(RewriteWindowTest, WithoutAnExchangeOfNamesTheFileIsLeft) {
    const std::string path = Put("sig.txt", "a\n");
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        ResetWithoutLeases();
        SeamWithoutUnnamedFiles(!unnamed);
        SeamWithoutExchange(true);
        EXPECT_EQ(static_cast<int>(Check(path, MissingFile::Skip).why), static_cast<int>(LeftAlone::NoExchange)) << "the check";
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
        EXPECT_EQ(static_cast<int>(lastLeftAlone), static_cast<int>(LeftAlone::NoExchange));
        EXPECT_EQ(Bytes(path), "a\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
    // Where it can, the check's two names are exchanged and gone.
    ResetWithoutLeases();
    SeamWithoutUnnamedFiles(true);
    EXPECT_EQ(static_cast<int>(Check(path, MissingFile::Skip).why), static_cast<int>(LeftAlone::None));
    EXPECT_EQ(SeamCalls(SeamOp::SysExchangeAt), 1u);
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// The bytes this process has caused to be written to storage (its page-cache writes included).
std::uint64_t WriteBytesOfProcess() {
    const std::string io = scratch::ReadBytes("/proc/self/io");
    const std::size_t at = io.find("\nwrite_bytes: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 14));
}

struct Times {
    std::int64_t modified;
    std::int64_t changed;
};

Times TimesOf(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return {status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
            status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec};
}

// A copy equal to the file byte for byte is never made: nothing created, written, synced or
// exchanged, inode and times as they were, and the rewrite counts as done. A copy that is a part of the file, or
// the file and more, or differs in one byte anywhere, is written whole.
TEST_F(RewriteWindowTest, EqualCopyLeavesTheFileUntouched) {
    std::string big;
    while (big.size() < writeAheadStep + 3000) big += "AN UPPER-CASE LINE OF SOME LENGTH, AS A COPY WOULD WRITE IT\r\n";
    struct Case { const char* name; std::string input; std::string output; };
    const Case cases[] = {
        {"equal", "A\r\nB\r\n", "A\r\nB\r\n"},
        {"empty", "", ""},
        {"equal, several write-ahead steps long", big, big},
        {"differs in the first byte", "a\r\nB\r\n", "A\r\nB\r\n"},
        {"differs in the last byte", big + "B\r\nc", big + "B\r\nC\r\n"},
        {"differs past a held stream buffer", big.substr(0, 5000) + "x\r\n" + big.substr(5000), big.substr(0, 5000) + "X\r\n" + big.substr(5000)},
        {"the copy is the file's first part", "AB\r\n\x1A", "AB\r\n"},
        {"the copy is the file and more", "AB", "AB\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetWithoutLeases();
        const std::string path = Put("sig.txt", c.input);
        const Status before = StatusOf(path);
        const Times timesBefore = TimesOf(path);
        const bool equal = c.input == c.output;
        std::uint64_t writtenAhead = 0;
        const std::uint64_t written = WriteBytesOfProcess();
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip, [&](Rewrite& rewrite) {
            writtenAhead = rewrite.output.sink.writtenAhead;
        }), Outcome::Replaced);
        const std::uint64_t writtenNow = WriteBytesOfProcess() - written;
        EXPECT_TRUE(Bytes(path) == c.output);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        const Times timesAfter = TimesOf(path);
        EXPECT_EQ(StatusOf(path).inode == before.inode, equal);
        EXPECT_EQ(timesAfter.modified == timesBefore.modified && timesAfter.changed == timesBefore.changed, equal);
        EXPECT_EQ(SeamCalls(SeamOp::SysCreateUnnamed), equal ? 0u : 1u) << "the copy is made at the first byte that differs";
        EXPECT_EQ(SeamCalls(SeamOp::SysSync), equal ? 0u : 1u);
        EXPECT_EQ(SeamCalls(SeamOp::SysExchangeAt), equal ? 0u : 1u);
        if (equal) {
            EXPECT_EQ(SeamCalls(SeamOp::SysWriteAll), 0u) << "no byte of an equal copy is written";
            // write_bytes also counts a page of the file system's own metadata that the run happens
            // to dirty first (a directory block, 4096 bytes, now and then): the copy's bytes would
            // show as the file's whole size.
            if (c.output.size() > writeAheadStep) {
                EXPECT_LT(writtenNow, c.output.size() / 2) << "no byte of an equal copy reaches the disk";
            }
            EXPECT_EQ(writtenAhead, 0u);
        }
    }
}

// The part of the copy equal to the file (a CR LF file whose only change is at its end) is read
// once, by the line file: compared with the pieces just read, then copied from the file inside the
// kernel. Where the file system cannot copy so, it is read again and written; a copy that fails
// leaves the file; a change made while it is copied shows in the file's times and stands.
TEST_F(RewriteWindowTest, HeldBytesAreReadOnce) {
    std::string text;
    while (text.size() < 3 * copyPieceSize + 1000) text += "AN UPPER-CASE LINE OF SOME LENGTH, EQUAL IN THE COPY\r\n";
    const std::string same = text;
    text += "the last line differs\r\n";
    const std::string expected = same + "THE LAST LINE DIFFERS\r\n";
    const std::uint64_t pieces = (text.size() + copyPieceSize - 1) / copyPieceSize;
    struct Case { const char* name; int error; bool readAgain; Outcome outcome; };
    const Case cases[] = {
        {"copied inside the kernel", 0, false, Outcome::Replaced},
        {"across file systems", EXDEV, true, Outcome::Replaced},
        {"not supported", EOPNOTSUPP, true, Outcome::Replaced},
        {"no such call", ENOSYS, true, Outcome::Replaced},
        {"the copy fails", EIO, false, Outcome::LeftAsItWas},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeamReset();
        const std::string path = Put("sig.txt", text);
        if (c.error != 0) SeamFail(SeamOp::SysCopyRange, 1, c.error);
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), c.outcome);
        EXPECT_TRUE(Bytes(path) == (c.outcome == Outcome::Replaced ? expected : text));
        EXPECT_LE(SeamCalls(SeamOp::SysRead), pieces + 1) << "each piece read once, and the end";
        EXPECT_EQ(SeamCalls(SeamOp::SysReadAt) > 0, c.readAgain);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }

    SeamReset();
    const std::string path = Put("sig.txt", text);
    bool changed = false;
    SeamBefore(SeamOp::SysCopyRange, [&](const SeamCall& call) {
        if (call.number != 1) return;
        std::string changedText = text;
        changedText[0] = 'X';
        scratch::OverwriteInPlace(path, changedText);
        changed = true;
    });
    SeamAfter(SeamOp::SysCopyRange, [&](const SeamCall& call) {
        if (call.number == 1) scratch::OverwriteInPlace(path, text);
    });
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_TRUE(changed);
    EXPECT_EQ(lastLeftAlone, LeftAlone::Changed);
    EXPECT_TRUE(Bytes(path) == text);
}

// The inode flags chattr sets; -1 where the file system has none.
int FlagsOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    int result = fd >= 0 ? ioctl(fd, FS_IOC_GETFLAGS, &flags) : -1;
    if (fd >= 0) close(fd);
    return result == 0 ? flags : -1;
}

bool SetFlags(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return set && FlagsOf(path) == flags;
}

// The flags that the file system keeps of d, A and S, set on the file beside its own; 0 where it
// has none of them.
int KeptFlags(const std::string& path) {
    const int plain = FlagsOf(path);
    if (plain < 0) return 0;
    int kept = 0;
    for (int flag : {FS_NODUMP_FL, FS_NOATIME_FL, FS_SYNC_FL}) {
        if (SetFlags(path, plain | flag)) kept |= flag;
    }
    return kept;
}

// The flags a user may set go with the text to the copy, set while it is still empty. A flag the
// copy cannot be given leaves the file before a byte is written to the copy, and so does one that
// the file system takes without an error and drops: the copy is read back.
TEST_F(RewriteWindowTest, InodeFlagsAreKept) {
    const std::string path = Put("sig.txt", "a\n");
    const int plain = FlagsOf(path);
    const int wanted = KeptFlags(path);
    if (wanted == 0) GTEST_SKIP() << "the file system of " << dir.Path() << " keeps none of the flags d, A, S";
    ASSERT_TRUE(SetFlags(path, plain | wanted));
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
    EXPECT_EQ(Bytes(path), "A\r\n");
    EXPECT_EQ(FlagsOf(path) & FS_FL_USER_MODIFIABLE, (plain | wanted) & FS_FL_USER_MODIFIABLE);

    Put("sig.txt", "a\n");
    ASSERT_TRUE(SetFlags(path, plain | wanted));
    ResetWithoutLeases();
    SeamFail(SeamOp::SysCopyFlags, 1, EOPNOTSUPP);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::FlagsNotKept);
    EXPECT_EQ(SeamCalls(SeamOp::SysWriteAll), 0u);
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});

    ResetWithoutLeases();
    SeamWithoutEffect(SeamOp::SysCopyFlags, 1);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::AttributesNotKept);
    EXPECT_EQ(SeamCalls(SeamOp::SysWriteAll), 0u);
    EXPECT_EQ(Bytes(path), "a\n");
    EXPECT_EQ(FlagsOf(path) & FS_FL_USER_MODIFIABLE, (plain | wanted) & FS_FL_USER_MODIFIABLE);
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// The flags the copy took from its directory, which the file lacks, go: the file's come.
TEST_F(RewriteWindowTest, InodeFlagsTheCopyTookFromItsDirectoryGo) {
    fs::create_directory(dir / "sub");
    const std::string inside = Put("sub/sig.txt", "b\n");
    const std::string sub = PathOf("sub");
    const int wanted = KeptFlags(inside);
    const int flag = wanted & -wanted;
    if (flag == 0 || !SetFlags(sub, FlagsOf(sub) | flag) || !SetFlags(inside, FlagsOf(inside) & ~flag)) {
        GTEST_SKIP() << "the file system of " << dir.Path() << " keeps none of the flags d, A, S on a directory";
    }
    EXPECT_EQ(RewriteUpperCase(inside, MissingFile::Skip), Outcome::Replaced);
    EXPECT_EQ(Bytes(inside), "B\r\n");
    EXPECT_EQ(FlagsOf(inside) & flag, 0) << "the flag the copy took from its directory is gone";
}

// Append-only and immutable files are left as they are: no copy may take their place.
TEST_F(RewriteWindowTest, AppendOnlyAndImmutableFilesAreLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mark a file append-only or immutable; run as root (CI does)";
    const std::string path = Put("sig.txt", "a\n");
    const int plain = FlagsOf(path);
    for (int refused : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
        SCOPED_TRACE(refused);
        if (!SetFlags(path, plain | refused)) {
            GTEST_SKIP() << "the file system of " << dir.Path() << " keeps no append-only or immutable flag";
        }
        EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::NotBegun);
        EXPECT_TRUE(SetFlags(path, plain));
        EXPECT_EQ(Bytes(path), "a\n");
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// Checks that a window test alone would not single out: a file grown while it is read costs no
// sync (the count of bytes read tells it at once); a file whose change time may still be given to
// a change is waited for; a copy whose close fails never takes the file's place.
TEST_F(RewriteWindowTest, ChecksOfTheCopyAndItsFile) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " of a file of several reads\n";
    const std::string path = Put("sig.txt", text);
    int reads = 0;
    SeamAfter(SeamOp::SysRead, [&](const SeamCall& call) {
        if (call.result > 0 && ++reads == 1) scratch::AppendBytes(path, "appended\n");
    });
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::Changed);
    EXPECT_EQ(SeamCalls(SeamOp::SysSync), 0u) << "a copy of a file that grew is not synced";
    EXPECT_EQ(Bytes(path), text + "appended\n");

    ResetWithoutLeases();
    Put("sig.txt", text);
    SeamFail(SeamOp::SysTimesSettled, 1, EAGAIN);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::Replaced);
    EXPECT_EQ(SeamCalls(SeamOp::SysStatSettled), 1u) << "times not yet settled are waited for";

    ResetWithoutLeases();
    Put("sig.txt", text);
    SeamFailFrom(SeamOp::SysClose, 1, EIO);
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::WriteFailed);
    EXPECT_EQ(Bytes(path), text);
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// An extended attribute set after the last read, which only the change time shows, stands.
TEST_F(RewriteWindowTest, AnAttributeSetAfterTheLastReadStands) {
    const std::string path = Put("sig.txt", "a line\n");
    if (setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0) {
        GTEST_SKIP() << "the file system of " << dir.Path() << " keeps no user attributes (errno " << errno << ")";
    }
    ASSERT_EQ(removexattr(path.c_str(), "user.probe"), 0);
    bool set = false;
    SeamAfter(SeamOp::SysRead, [&](const SeamCall& call) {
        if (call.result == 0 && !set) set = setxattr(path.c_str(), "user.note", "x", 1, 0) == 0;
    });
    EXPECT_EQ(RewriteUpperCase(path, MissingFile::Skip), Outcome::LeftAsItWas);
    EXPECT_TRUE(set);
    char value[4];
    EXPECT_EQ(getxattr(path.c_str(), "user.note", value, sizeof value), 1);
    EXPECT_EQ(Bytes(path), "a line\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// The part of the copy held back as equal to the file is written from the file; a file changed
// just then and changed back just after (whole-second times, which tell neither) must not give
// the copy the changed bytes.
TEST_F(RewriteWindowTest, HeldBytesChangedAndChangedBackLeaveTheFile) {
    std::string text;
    while (text.size() < 3000) text += "AN UPPER-CASE LINE, EQUAL IN THE COPY\r\n";
    text += "the last line differs\r\n";
    const std::string path = Put("sig.txt", text);
    SeamWholeSecondTimes(true);
    bool changed = false;
    bool restored = false;
    // The first line that differs has the held part read from the file (the first positioned read).
    SeamBefore(SeamOp::SysReadAt, [&](const SeamCall& call) {
        if (call.number == 1) {
            std::string changedText = text;  // changed in place: GCC 12's Release build takes a
            changedText[0] = 'X';             // "X" + string there for an overlapping copy
            scratch::OverwriteInPlace(path, changedText);
            changed = true;
        }
    });
    SeamAfter(SeamOp::SysWriteAll, [&](const SeamCall&) {
        if (changed && !restored) {
            scratch::OverwriteInPlace(path, text);
            restored = true;
        }
    });
    const Outcome outcome = RewriteUpperCase(path, MissingFile::Skip);
    EXPECT_TRUE(changed && restored);
    EXPECT_EQ(outcome, Outcome::LeftAsItWas);
    EXPECT_EQ(lastLeftAlone, LeftAlone::Changed);
    EXPECT_TRUE(Bytes(path) == text);
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}
// As root, the directory that another user's link leads to is allowed only where it is that user's:
// a link into a shared sticky directory would choose what the confinement covers.
TEST(AllowedDirectories, AnotherUsersLinkChoosesNoDirectoryForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    constexpr uid_t other = 4242;
    scratch::TempDir dir;
    const std::string shared = dir.Path() + "/shared";
    const std::string own = dir.Path() + "/own";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), other, other), 0);
    struct Case {
        const char* link;
        std::string file;
        AllowOutcome outcome;
    };
    const Case cases[] = {
        {"to-shared", shared + "/sig.txt", AllowOutcome::NameRefused},
        {"to-own", own + "/sig.txt", AllowOutcome::Added},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        scratch::WriteBytes(c.file, "Up\n");
        ASSERT_EQ(chown(c.file.c_str(), other, other), 0);
        const std::string link = dir.Path() + "/" + c.link;
        ASSERT_EQ(symlink(c.file.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), other, other), 0);
        AllowedDirectories allowed;
        int error = 0;
        EXPECT_EQ(AllowDirectoryOf(allowed, std::span<const char>(link.c_str(), link.size() + 1), error), c.outcome);
        EXPECT_EQ(allowed.count, c.outcome == AllowOutcome::Added ? 1U : 0U);
        for (std::size_t i = 0; i < allowed.count; ++i) close(allowed.held[i]);
    }
}

}  // namespace
