// The built mervik run as a daemon in fresh directories: its configuration file lies beside the
// name it is started under (a symbolic link to the built program), its targets beside that. What
// counts is the bytes on disk, the exit code or signal, and its standard output and error.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using e2e::RunOptions;
using e2e::RunResult;

const std::string mervikProgram = MERVIK_PATH;
constexpr std::chrono::milliseconds shortestTone{450};
constexpr std::chrono::milliseconds cycleWait{10000};

class Mervik : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir / "mervik";
        ASSERT_EQ(symlink(mervikProgram.c_str(), program.c_str()), 0);
    }
    // A configuration of the given body lines plus the target lines.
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
    Configure(StandardConfig());
    e2e::WriteBytes(dir / "sig.txt", "Jane Doe\nUp for ever\r\njane@example.org");
    RunOptions options;
    options.boottimeOffset = e2e::BoottimeOffsetFor((10 * 24 + 12) * 3600.0);
    e2e::Child daemon(program, {}, options);
    EXPECT_TRUE(FileShows(dir / "sig.txt", "Jane Doe\r\nUp for 15 days\r\njane@example.org\r\n"))
        << e2e::ReadBytes(dir / "sig.txt");
    EXPECT_TRUE(daemon.Running()) << "the daemon stays resident";
    daemon.Signal(SIGTERM);
    RunResult result = daemon.Wait();
    EXPECT_EQ(result.signal, SIGTERM) << e2e::Describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(e2e::ListDirectory(dir.Path()), (std::vector<std::string>{"mervik", "mervik.CFG", "sig.txt"}));
}

TEST_F(Mervik, ConfigurationErrorsSoundTheToneAndTouchNothing) {
    struct Case { const char* name; std::string config; };
    const std::string target = dir / "sig.txt";
    const Case cases[] = {
        {"no configuration file", ""},
        {"MESSAGETEXT missing", "ID-STRING=x\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n"},
        {"a number with a blank", "MESSAGETEXT=x\nUPDATEINTERVAL=1 \nOFFSETINDAYS=0\n" + target + "\n"},
        {"no file name", "MESSAGETEXT=x\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n"},
        {"a missing target", "MESSAGETEXT=x\nUPDATEINTERVAL=1\nOFFSETINDAYS=0\n" + target + "\n" + (dir / "gone") + "\n"},
        {"a key line without =", "MESSAGETEXT=x\nUPDATEINTERVAL=1\nOFFSETINDAYS 0\n" + target + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / "mervik.CFG").c_str());
        if (!c.config.empty()) Configure(c.config);
        e2e::WriteBytes(target, "Up for ever\n");
        RunResult result = e2e::Run(program, {});
        EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_GE(result.elapsed, shortestTone);
        EXPECT_EQ(e2e::ReadBytes(target), "Up for ever\n");
        EXPECT_FALSE(e2e::PathExists(dir / "sig.$$$"));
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
    EXPECT_TRUE(result.exited && result.exitCode == 0) << e2e::Describe(result);
    EXPECT_GE(result.elapsed, shortestTone);
    EXPECT_EQ(e2e::ReadBytes(dir / "sig.txt"), "Up for ever\n");
}

TEST_F(Mervik, InterruptsEndWithCaretCAndExitCode3) {
    for (int signalNumber : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signalNumber);
        Configure(StandardConfig());
        e2e::WriteBytes(dir / "sig.txt", "a\n");
        e2e::Child daemon(program, {}, {});
        ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::ReadBytes(dir / "sig.txt").find("Up for") != std::string::npos; }, cycleWait));
        daemon.Signal(signalNumber);
        RunResult result = daemon.Wait();
        EXPECT_TRUE(result.exited && result.exitCode == 3) << e2e::Describe(result);
        EXPECT_EQ(result.err, "^C");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(Mervik, EndsByTheSignalOnTermAndHangup) {
    for (int signalNumber : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        Configure(StandardConfig());
        e2e::WriteBytes(dir / "sig.txt", "a\n");
        e2e::Child daemon(program, {}, {});
        e2e::SleepMs(200);
        daemon.Signal(signalNumber);
        RunResult result = daemon.Wait();
        EXPECT_EQ(result.signal, signalNumber) << e2e::Describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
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

}  // namespace
