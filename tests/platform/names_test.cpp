// SPDX-License-Identifier: ISC
// The name walk on its own: each name of the table is walked in a scratch tree of files,
// directories and links, and either ends in the directory and leaf given, or fails with the error
// given, holding nothing.
#include "platform/names.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kernelLinkLimit = 40;
constexpr uid_t nobodyId = 65534;

void MakeLink(const std::string& text, const std::string& at) {
    if (symlink(text.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
}

void MakeDirectory(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path);
}

// A chain of links "NAME1" -> "NAME2" -> ... -> "NAMEcount" -> sig.txt in the directory.
void MakeChain(const std::string& directory, const std::string& name, int count) {
    for (int i = 1; i <= count; ++i) {
        const std::string next = i == count ? "sig.txt" : name + std::to_string(i + 1);
        MakeLink(next, directory + "/" + name + std::to_string(i));
    }
}

class NameWalk : public ::testing::Test {
protected:
    void SetUp() override {
        scratch::WriteBytes(dir + "/sig.txt", "text\n");
        MakeDirectory(dir + "/sub", 0755);
        scratch::WriteBytes(dir + "/sub/inner.txt", "text\n");
        MakeLink("sig.txt", dir + "/to-sig");
        MakeLink("sub", dir + "/to-sub");
        MakeLink(dir + "/sub/inner.txt", dir + "/absolute");
        MakeLink("nowhere.txt", dir + "/dangling");
        MakeChain(dir, "forty", kernelLinkLimit);
        MakeChain(dir, "fortyone", kernelLinkLimit + 1);
        // A link's text goes before the rest of the name in the walk's room: behind these links
        // "inner.txt" is left, so the room holds a text of 4084 bytes and not one of 4085.
        const std::size_t tooLong = pathCapacity - 2 - std::strlen("inner.txt");
        MakeLink("." + std::string(tooLong - 1 - std::strlen(".sub"), '/') + "sub", dir + "/just-fits");
        MakeLink("." + std::string(tooLong - std::strlen(".sub"), '/') + "sub", dir + "/too-far");
    }

    scratch::TempDir scratchDir;
    const std::string dir = scratchDir.Path();
};

struct Case {
    const char* name;       // behind the scratch directory and a slash
    int error;
    const char* directory;  // for error 0: where the walk ends, below the scratch directory ("" itself)
    const char* leaf;
};

const Case cases[] = {
    {"sig.txt", 0, "", "sig.txt"},
    {"new.txt", 0, "", "new.txt"},  // a file still to be made
    {"sub/inner.txt", 0, "sub", "inner.txt"},
    {"sub/../sig.txt", 0, "", "sig.txt"},
    {"sub/./../sub//inner.txt", 0, "sub", "inner.txt"},
    {"sub/..", EISDIR, nullptr, nullptr},
    {"..", EISDIR, nullptr, nullptr},
    {"to-sig", 0, "", "sig.txt"},  // a final link is followed: the leaf is what it leads to
    {"to-sub/inner.txt", 0, "sub", "inner.txt"},
    {"absolute", 0, "sub", "inner.txt"},
    {"dangling", ENOENT, nullptr, nullptr},  // nothing is made at the end of a link
    {"nodir/new.txt", ENOENT, nullptr, nullptr},
    {"sig.txt/inner.txt", ENOTDIR, nullptr, nullptr},
    // A name ending in "/" or "/." never denotes a file.
    {"sig.txt/", ENOTDIR, nullptr, nullptr},
    {"sig.txt/.", ENOTDIR, nullptr, nullptr},
    {"to-sig/", ENOTDIR, nullptr, nullptr},
    {"new.txt/", ENOENT, nullptr, nullptr},
    {"sub/", EISDIR, nullptr, nullptr},
    {"forty1", 0, "", "sig.txt"},
    {"fortyone1", ELOOP, nullptr, nullptr},
    {"just-fits/inner.txt", 0, "sub", "inner.txt"},
    {"too-far/inner.txt", ENAMETOOLONG, nullptr, nullptr},
};

TEST_F(NameWalk, EndsInTheFilesDirectoryOrFailsWithItsError) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir + "/" + c.name;
        ResolvedName resolved;
        const int error = SysResolveName(std::span<const char>(name.c_str(), name.size() + 1), resolved);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        if (error != 0) {
            EXPECT_EQ(resolved.directory, -1) << "nothing is held";
            continue;
        }
        if (c.directory == nullptr) {  // an error row that succeeded: failed above
            close(resolved.directory);
            continue;
        }
        struct stat held{};
        struct stat expected{};
        ASSERT_EQ(fstat(resolved.directory, &held), 0);
        ASSERT_EQ(stat((dir + "/" + c.directory).c_str(), &expected), 0);
        EXPECT_TRUE(held.st_ino == expected.st_ino && held.st_dev == expected.st_dev) << "held another directory";
        EXPECT_STREQ(resolved.leaf, c.leaf);
        close(resolved.directory);
    }
}

// Names the walk refuses before it starts: empty, no room for the terminator, a component longer
// than a leaf.
TEST_F(NameWalk, EmptyAndOverlongNamesAreRefused) {
    const std::string longComponent = dir + "/" + std::string(leafCapacity, 'n');
    const std::string longName = dir + "/" + std::string(pathCapacity, 'n');
    struct Refused { const char* why; std::string name; int error; };
    const Refused refused[] = {
        {"empty", "", ENOENT},
        {"a component of 256 characters", longComponent, ENAMETOOLONG},
        {"a name of 4096 characters", longName, ENAMETOOLONG},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.why);
        ResolvedName resolved;
        EXPECT_EQ(SysResolveName(std::span<const char>(c.name.c_str(), c.name.size() + 1), resolved), c.error);
        EXPECT_EQ(resolved.directory, -1);
    }
}

// Another user's link is followed only to what that user owns, and in a sticky directory that
// everyone may write, not at all unless the directory's owner made it.
// Another user's link is followed where the rule allows it; the superuser's walk that such a link
// leads into a directory that user does not own says so (steeredByAnother), for the callers to
// refuse.
TEST_F(NameWalk, AnotherUsersLinkIsFollowedOnlyWhereTheRuleAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    MakeDirectory(dir + "/shared", 01777);
    scratch::WriteBytes(dir + "/shared/theirs.txt", "text\n");
    ASSERT_EQ(chown((dir + "/shared/theirs.txt").c_str(), nobodyId, nobodyId), 0);
    MakeDirectory(dir + "/their-own", 0755);
    scratch::WriteBytes(dir + "/their-own/theirs.txt", "text\n");
    ASSERT_EQ(chown((dir + "/their-own").c_str(), nobodyId, nobodyId), 0);
    ASSERT_EQ(chown((dir + "/their-own/theirs.txt").c_str(), nobodyId, nobodyId), 0);
    struct Link { const char* at; const char* text; int error; bool steered; };
    const Link links[] = {
        {"theirs-to-mine", "sig.txt", EPERM, false},
        {"theirs-to-theirs", "shared/theirs.txt", 0, true},  // into root's shared directory
        {"theirs-into-their-directory", "their-own/theirs.txt", 0, false},
        {"mine-to-their-link", "theirs-into-their-directory", 0, false},
        {"shared/theirs-to-theirs", "theirs.txt", EPERM, false},  // sticky and shared: only its owner's or the directory's
    };
    for (const Link& c : links) {
        SCOPED_TRACE(c.at);
        const std::string at = dir + "/" + c.at;
        MakeLink(c.text, at);
        if (std::strncmp(c.at, "mine", 4) != 0) {
            ASSERT_EQ(lchown(at.c_str(), nobodyId, nobodyId), 0);
        }
        ResolvedName resolved;
        EXPECT_EQ(SysResolveName(std::span<const char>(at.c_str(), at.size() + 1), resolved), c.error);
        EXPECT_EQ(resolved.steeredByAnother, c.steered);
        if (resolved.directory >= 0) close(resolved.directory);
    }
}

}  // namespace
