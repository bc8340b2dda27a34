// SPDX-License-Identifier: ISC
// mervik at UPDATEINTERVAL=0 keeps a file while 200 runs of xmervik rewrite it as well, a few at a
// time, and a reader reads it in a loop. Each stamper run adds its own number behind the keyword
// (its message is the keyword and the number), so the file tells which runs got through: every one
// of them, since rewrites in one directory run one after the other. Every snapshot the reader takes
// must be a whole version: the fixed lines unchanged and in order, one message line, and every
// keyword line carrying the same run numbers, never fewer than the snapshot before.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int stamperRuns = 200;
constexpr int stampersAtOnce = 4;
constexpr int keywordEvery = 25;
constexpr std::size_t lineCount = 2000;
constexpr std::string_view keyword = "UPTIMEMESSAGE";

// The lines of the file: fixed lines, keyword lines and, at a quarter, the daemon's message line.
struct Layout {
    std::vector<std::string> lines;  // without line ends; the message line holds initialMessage
    std::string Bytes() const {
        std::string bytes;
        for (const std::string& line : lines) bytes += line + "\r\n";
        return bytes;
    }
};

Layout MakeLayout() {
    Layout layout;
    for (std::size_t i = 0; i < lineCount; ++i) {
        std::string number = std::to_string(i);
        if (i == lineCount / 4) {
            layout.lines.push_back(fault::initialMessage);
        } else if (i % keywordEvery == 0) {
            layout.lines.push_back("stamp " + number + ": UPTIMEMESSAGE, the rest of line " + number);
        } else {
            layout.lines.push_back("line " + number + " that neither program may change");
        }
    }
    return layout;
}

struct Reading {
    bool whole = false;
    std::string problem;
    std::vector<int> runs;  // the stamper runs the keyword lines carry, the latest first
    std::string message;    // the daemon's message line
};

// Checks one snapshot of the file against the layout.
Reading Analyse(const Layout& layout, std::string_view bytes) {
    Reading reading;
    std::size_t position = 0;
    bool firstKeywordLine = true;
    for (const std::string& expected : layout.lines) {
        std::size_t end = bytes.find("\r\n", position);
        if (end == std::string_view::npos) {
            reading.problem = "ends early, at byte " + std::to_string(position) + " of " + std::to_string(bytes.size());
            return reading;
        }
        std::string_view line = bytes.substr(position, end - position);
        position = end + 2;
        if (expected == fault::initialMessage) {
            if (!fault::IsDaemonMessage(line)) {
                reading.problem = "message line \"" + std::string(line) + "\"";
                return reading;
            }
            reading.message = line;
            continue;
        }
        std::size_t at = expected.find(keyword);
        if (at == std::string::npos) {
            if (line != expected) {
                reading.problem = "fixed line \"" + expected + "\" became \"" + std::string(line) + "\"";
                return reading;
            }
            continue;
        }
        // "stamp N: UPTIMEMESSAGE 17 3 9, the rest of line N": the runs stand between keyword and comma.
        std::size_t head = at + keyword.size();
        std::string_view tail = std::string_view(expected).substr(head);
        if (line.size() < head + tail.size() || line.substr(0, head) != expected.substr(0, head) ||
            line.substr(line.size() - tail.size()) != tail) {
            reading.problem = "keyword line \"" + std::string(line) + "\"";
            return reading;
        }
        std::vector<int> runs;
        std::string_view numbers = line.substr(head, line.size() - head - tail.size());
        while (!numbers.empty()) {
            std::size_t next = numbers.find(' ', 1);
            std::string number(numbers.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1));
            if (numbers[0] != ' ' || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
                reading.problem = "keyword line \"" + std::string(line) + "\"";
                return reading;
            }
            runs.push_back(std::stoi(number));
            numbers = next == std::string_view::npos ? std::string_view() : numbers.substr(next);
        }
        if (firstKeywordLine) {
            reading.runs = runs;
            firstKeywordLine = false;
        } else if (runs != reading.runs) {
            reading.problem = "keyword lines of one version carry different runs";
            return reading;
        }
    }
    if (position != bytes.size()) {
        reading.problem = "more text behind the last line";
        return reading;
    }
    reading.whole = true;
    return reading;
}

bool EndsWith(const std::vector<int>& longer, const std::vector<int>& shorter) {
    return longer.size() >= shorter.size() && std::equal(shorter.rbegin(), shorter.rend(), longer.rbegin());
}

struct Case {
    const char* name;
    const char* daemonFile;
    const char* stamperFile;
};
// The second row: two files that share the temporary name "sig.$$$".
constexpr Case cases[] = {
    {"both programs on one file", "sig.txt", "sig.txt"},
    {"two files with one temporary name", "sig.txt", "sig.doc"},
};

TEST(Concurrency, StamperRunsBesideTheDaemonAndAReader) {
    const Layout layout = MakeLayout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        fault::Daemon daemon(dir);
        const std::string daemonFile = dir / c.daemonFile;
        const std::string stamperFile = dir / c.stamperFile;
        const bool oneFile = daemonFile == stamperFile;
        e2e::WriteBytes(daemonFile, layout.Bytes());
        if (!oneFile) e2e::WriteBytes(stamperFile, layout.Bytes());
        daemon.Configure({daemonFile});

        fault::FileStamp initial = fault::StampOf(daemonFile);
        e2e::Child child(daemon.program, {}, {});
        ASSERT_TRUE(e2e::WaitUntil([&] { return fault::StampOf(daemonFile) != initial; }, 30s, fault::fastPoll))
            << "the daemon rewrites its file";

        std::mutex problemsLock;
        std::vector<std::string> problems;
        auto report = [&](const std::string& problem) {
            std::lock_guard<std::mutex> guard(problemsLock);
            problems.push_back(problem);
        };

        std::atomic<bool> stop{false};
        std::atomic<int> snapshots{0};
        std::atomic<int> incomplete{0};
        std::atomic<int> daemonRewrites{0};
        std::thread reader([&] {
            std::vector<std::string> paths = {daemonFile};
            if (!oneFile) paths.push_back(stamperFile);
            std::vector<Reading> last(paths.size());
            while (!stop) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    std::optional<std::string> bytes = fault::TryReadBytes(paths[i]);
                    Reading reading = bytes ? Analyse(layout, *bytes) : Reading{false, "missing", {}, ""};
                    ++snapshots;
                    if (!reading.whole || !EndsWith(reading.runs, last[i].runs)) {
                        if (++incomplete <= 5) {
                            report(paths[i] + ": " + (reading.whole ? "runs lost" : reading.problem));
                        }
                        continue;
                    }
                    if (paths[i] == daemonFile && !last[i].message.empty() && reading.message != last[i].message) {
                        ++daemonRewrites;
                    }
                    last[i] = reading;
                }
                fault::SleepUs(200);
            }
        });

        std::atomic<int> nextRun{0};
        std::vector<std::thread> stampers;
        for (int s = 0; s < stampersAtOnce; ++s) {
            stampers.emplace_back([&] {
                for (int run = nextRun++; run < stamperRuns; run = nextRun++) {
                    e2e::RunOptions options;
                    options.setEnv = {"XMERVIK=UPTIMEMESSAGE " + std::to_string(run)};
                    e2e::RunResult result = e2e::Run(fault::xmervikProgram, {stamperFile}, options);
                    if (!result.exited || result.exitCode != 0 || !result.out.empty() || !result.err.empty()) {
                        report("stamper run " + std::to_string(run) + ": " + e2e::Describe(result) + " " + result.err);
                    }
                }
            });
        }
        for (std::thread& stamper : stampers) stamper.join();

        // The daemon goes on after the stampers: one more rewrite of its own.
        std::string message = Analyse(layout, e2e::ReadBytes(daemonFile)).message;
        EXPECT_TRUE(e2e::WaitUntil([&] { return Analyse(layout, e2e::ReadBytes(daemonFile)).message != message; }, 30s));
        stop = true;
        reader.join();
        int runsLost = 0;
        {
            fault::Quiet quiet({dir.Path()});
            Reading final = Analyse(layout, e2e::ReadBytes(stamperFile));
            EXPECT_TRUE(final.whole) << final.problem;
            std::set<int> runs(final.runs.begin(), final.runs.end());
            runsLost = stamperRuns - static_cast<int>(runs.size());
            EXPECT_EQ(final.runs.size(), static_cast<std::size_t>(stamperRuns)) << "no run counted twice or lost";
            EXPECT_EQ(runs.size(), static_cast<std::size_t>(stamperRuns));
            if (!oneFile) {
                EXPECT_TRUE(Analyse(layout, e2e::ReadBytes(daemonFile)).runs.empty());
            }
            std::vector<std::string> expected = {"mervik", "mervik.CFG", c.daemonFile};
            if (!oneFile) expected.push_back(c.stamperFile);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(e2e::ListDirectory(dir.Path()), expected) << "no copy left between rewrites";
            EXPECT_TRUE(child.Running());
            child.Kill();
        }
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
        fault::Figure("concurrency (%s): %d xmervik runs, %d at a time, beside mervik at UPDATEINTERVAL=0 (%d daemon "
                      "rewrites and %d snapshots seen by a concurrent reader), %d incomplete snapshots, %d runs lost",
                      c.name, stamperRuns, stampersAtOnce, daemonRewrites.load(), snapshots.load(), incomplete.load(),
                      runsLost);
    }
}

}  // namespace
