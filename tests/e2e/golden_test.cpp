// SPDX-License-Identifier: ISC
// Golden pairs in tests/data: each NAME.in, rewritten once by its program, becomes NAME.expected
// byte for byte, and nothing else is left in the directory. The messages do not depend on the
// uptime: xmervik runs with the format "[up]", mervik with the message "Up for a while" in place
// of every line that holds "Up for".
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string dataDir = TEST_DATA_DIR;
constexpr std::chrono::milliseconds cycleWait{10000};

enum class Program { Xmervik, Mervik };

struct Golden { const char* name; Program program; };
constexpr Golden goldens[] = {
    {"xmervik-first-keyword", Program::Xmervik},
    {"xmervik-line-ends", Program::Xmervik},
    {"xmervik-ctrl-z", Program::Xmervik},
    {"xmervik-empty", Program::Xmervik},
    {"mervik-marker-lines", Program::Mervik},
};

void Stamp(const std::string& file) {
    e2e::RunOptions options;
    options.setEnv = {"XMERVIK=[up]"};
    e2e::RunResult result = e2e::Run(XMERVIK_PATH, {file}, options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// Runs the daemon until its first rewrite of the file has replaced the input, then ends it.
void RunDaemonOnce(const e2e::TempDir& dir, const std::string& file, const std::string& input) {
    const std::string program = dir / "mervik";
    ASSERT_EQ(symlink(MERVIK_PATH, program.c_str()), 0);
    e2e::WriteBytes(dir / "mervik.CFG",
                    "MESSAGETEXT=Up for a while\nID-STRING=Up for\nUPDATEINTERVAL=60\nOFFSETINDAYS=0\n" + file + "\n");
    e2e::Child daemon(program, {}, {});
    EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(file) != input; }, cycleWait)) << "the daemon rewrites";
    // Ended between rewrites: the new text shows at the exchange of names, a moment before the old
    // version is removed from the temporary name.
    e2e::DirectoryLock quiet(dir.Path());
    daemon.Signal(SIGTERM);
    e2e::RunResult result = daemon.Wait();
    EXPECT_EQ(result.signal, SIGTERM) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(Golden, EachInputBecomesItsExpectedFile) {
    for (const Golden& golden : goldens) {
        SCOPED_TRACE(golden.name);
        e2e::TempDir dir;
        const std::string file = dir / "sig.txt";
        const std::string input = e2e::ReadBytes(dataDir + "/" + golden.name + ".in");
        e2e::WriteBytes(file, input);
        std::vector<std::string> left = {"sig.txt"};
        if (golden.program == Program::Xmervik) {
            Stamp(file);
        } else {
            RunDaemonOnce(dir, file, input);
            left = {"mervik", "mervik.CFG", "sig.txt"};
        }
        EXPECT_EQ(e2e::ReadBytes(file), e2e::ReadBytes(dataDir + "/" + golden.name + ".expected"));
        EXPECT_EQ(e2e::ListDirectory(dir.Path()), left);
    }
}

}  // namespace
