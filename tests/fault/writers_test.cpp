// SPDX-License-Identifier: ISC
// Other writers at work on a file while the programs rewrite it: a shell appending line after line
// by name (">>"), a program that empties the file and writes it anew through the same open file
// (an in-place save), and an editor that saves version after version by renaming a new file over
// the name. Whatever they wrote stays: no line lost, never a cut text, no save reverted.
#include "fault_support.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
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

// A program that empties the file and writes its new text through the same open file, at a
// random moment of a stamper run on a 30 MB file. The file ends as the writer's text, or, where the
// writer opened the file before the replacement and wrote after it (its text then went into the
// replaced file: the limit no rewrite by name can close), as the stamper's whole version. Never as
// a cut text.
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

}  // namespace
