// SPDX-License-Identifier: ISC
#include "platform/seam.h"

#include "platform/attributes.h"
#include "platform/files.h"
#include "platform/names.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override { SeamReset(); }
    void TearDown() override { SeamReset(); }
    scratch::TempDir dir;
};

// Every operation the file calls declare has a row, with the errnos it can give: a new operation
// that lacks one would pass through unseen by every test that walks the table.
TEST_F(SeamTest, EveryFileCallHasARowWithItsErrors) {
    std::set<std::string> rows;
    for (const SeamOperation& operation : SeamOperations()) {
        SCOPED_TRACE(operation.name);
        rows.insert(operation.name);
        EXPECT_FALSE(operation.errors.empty());
        EXPECT_EQ(&SeamOperationOf(operation.op), &operation);
    }
    const std::regex declaration(R"(^(\[\[nodiscard\]\] )?(int|long|bool) (Sys[A-Za-z]+)\()");
    for (const char* header : {"files.h", "names.h", "attributes.h"}) {
        std::ifstream in(std::string(PLATFORM_DIR) + "/" + header);
        ASSERT_TRUE(in) << header;
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, declaration)) continue;
            EXPECT_TRUE(rows.contains(match[3].str()))
                << header << " declares " << match[3] << ", which the seam does not hold: give it a row in "
                << "platform/seam.cpp (table, #undef and seam point)";
        }
    }
}

// The nth call fails as a whole in the operation's own convention, counted, hooks around it; the
// calls before and after it are made.
TEST_F(SeamTest, FailsTheNthCallInItsOwnConvention) {
    const std::string path = dir / "f.txt";
    scratch::WriteBytes(path, "abc");
    const int directory = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    std::vector<std::pair<std::uint64_t, long>> seen;
    SeamAfter(SeamOp::SysOpenReadAt, [&](const SeamCall& call) { seen.emplace_back(call.number, call.result); });
    SeamFail(SeamOp::SysOpenReadAt, 2, EMFILE);
    for (int i = 0; i < 3; ++i) {
        int fd = SysOpenReadAt(directory, "f.txt");
        EXPECT_EQ(fd >= 0, i != 1) << i;
        if (i == 1) {
            EXPECT_EQ(fd, -EMFILE);
        } else {
            EXPECT_EQ(SysClose(fd), 0);
        }
    }
    EXPECT_EQ(SeamCalls(SeamOp::SysOpenReadAt), 3u);
    EXPECT_EQ(SeamCalls(SeamOp::SysClose), 2u);
    EXPECT_EQ(SeamInjectedCount(), 1u);
    close(directory);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], (std::pair<std::uint64_t, long>{2, -EMFILE}));

    // A question answered no, and every call from the nth on.
    FileInfo info;
    SeamFailFrom(SeamOp::SysStatOpen, 1, EIO);
    SeamFail(SeamOp::SysMayWriteDirectory, 1, EACCES);
    ResolvedName resolved;
    ASSERT_EQ(SysResolveName(std::span<const char>(path.c_str(), path.size() + 1), resolved), 0);
    EXPECT_EQ(SysMayWriteDirectory(resolved.directory), EACCES);
    EXPECT_EQ(SysMayWriteDirectory(resolved.directory), 0);
    int fd = SysOpenReadAt(resolved.directory, resolved.leaf);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SysStat(fd, info), EIO);
    EXPECT_EQ(SysStat(fd, info), EIO);
    EXPECT_EQ(SysStatAt(resolved.directory, resolved.leaf, info), 0) << "another operation";
    EXPECT_EQ(info.size, 3u);
    SysClose(fd);
    SysClose(resolved.directory);
}

// An operation fails as a whole: the calls it makes inside itself, and a hook's own calls, pass
// through the seam uncounted.
TEST_F(SeamTest, InnerCallsAndHookCallsAreNotCounted) {
    const std::string path = dir / "f.txt";
    scratch::WriteBytes(path, "abc");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SeamBefore(SeamOp::SysStatSettled, [&](const SeamCall&) {
        FileInfo inHook;
        EXPECT_EQ(SysStat(fd, inHook), 0);
    });
    FileInfo info;
    EXPECT_EQ(SysStatSettled(fd, info), 0);
    EXPECT_EQ(SeamCalls(SeamOp::SysStatSettled), 1u);
    EXPECT_EQ(SeamCalls(SeamOp::SysStatOpen), 0u);
    EXPECT_EQ(SeamCalls(SeamOp::SysTimesSettled), 0u);
    SysClose(fd);
}

// The modes: whole-second times, no unnamed files, no exchange of names.
TEST_F(SeamTest, ModesOfAPoorerFileSystem) {
    const std::string path = dir / "f.txt";
    scratch::WriteBytes(path, "abc");
    FileInfo info;
    ResolvedName resolved;
    ASSERT_EQ(SysResolveName(std::span<const char>(path.c_str(), path.size() + 1), resolved), 0);
    SeamWholeSecondTimes(true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SysStatAt(resolved.directory, resolved.leaf, info), 0);
        EXPECT_EQ(info.modified % 1000000000, 0);
        EXPECT_EQ(info.changed % 1000000000, 0);
    }
    SeamWithoutUnnamedFiles(true);
    SeamWithoutExchange(true);
    EXPECT_EQ(SysCreateUnnamed(resolved.directory, 0600), -EOPNOTSUPP);
    scratch::WriteBytes(dir / "g.txt", "g");
    EXPECT_EQ(SysExchangeAt(resolved.directory, "f.txt", "g.txt"), EINVAL);
    EXPECT_EQ(scratch::ReadBytes(path), "abc");
    EXPECT_EQ(SeamInjectedCount(), 0u) << "a mode is the file system's answer, not an injected fault";
    SeamReset();
    EXPECT_EQ(SysExchangeAt(resolved.directory, "f.txt", "g.txt"), 0);
    EXPECT_EQ(scratch::ReadBytes(path), "g");
    SysClose(resolved.directory);
}

// The shipped programs hold no part of the seam.
TEST(SeamAbsent, ProgramsHoldNoSeamSymbol) {
    for (const char* program : {XMERVIK_PATH, MERVIK_PATH}) {
        SCOPED_TRACE(program);
        std::string command = std::string("nm -C ") + program + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        std::array<char, 4096> chunk;
        while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), got);
        int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("SysRead"), std::string::npos) << "nm found the program's symbols";
        EXPECT_EQ(output.find("Seam"), std::string::npos);
    }
}

}  // namespace
