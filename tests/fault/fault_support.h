// SPDX-License-Identifier: ISC
// Support of the fault suite: the built programs run again and again against a hostile world
// (kills, signals, a full disk, foreign users, planted links, concurrent rewriters). Each test prints
// its figure as one "[figure] ..." line. Random moments come from a seeded generator whose seed is
// printed; FAULT_SEED=N repeats a run.
#pragma once

#include "harness.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fault {

extern const std::string xmervikProgram;
extern const std::string mervikProgram;

// The test's random source, seeded from FAULT_SEED or at random; the seed is printed.
std::mt19937_64 SeededRandom();
std::int64_t RandomBetween(std::mt19937_64& random, std::int64_t low, std::int64_t high);  // both included

// One "[figure] ..." line on standard output.
void Figure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The checks of the running test that have failed so far: the bad count of a test that looks at
// the state its program left rather than at runs it can count one by one.
int FailedChecks();

void SleepUs(std::int64_t microseconds);

// The file's bytes, or nothing when no file has the name.
std::optional<std::string> TryReadBytes(const std::string& path);
// What a completed rewrite changes: the inode and the times of the file at the name. The inode
// number alone may come back (the one a rewrite frees is often taken by the next copy), so a wait
// for a rewrite looks at all three. All zero when no file has the name.
struct FileStamp {
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);
// The poll interval of the fault tests' waits: short, so a wait ends close to the moment it waits for.
inline constexpr std::chrono::microseconds fastPoll{500};

// What /proc tells of a running process.
std::size_t ResidentKb(pid_t pid);        // VmRSS
std::size_t OpenDescriptors(pid_t pid);   // entries of /proc/PID/fd
std::uint64_t BytesWritten(pid_t pid);    // wchar: every byte the process handed to write
// True once the process catches or blocks (for its own receiving thread) each of SIGINT, SIGQUIT,
// SIGTERM and SIGHUP: its signal handling stands from then on. A signal sent earlier meets the
// default action.
bool HandlesSignals(pid_t pid);

struct MarkedText;

// The daemon in a directory: "mervik" is a link to the built program, "mervik.CFG" beside it.
// Configure names the targets; Keep sets up the one file a test watches: the marked text with
// the initial message written to it, the configuration naming it alone, and the file's size (the
// bytes each cycle writes) returned.
struct Daemon {
    explicit Daemon(const e2e::TempDir& dir);
    void Configure(const std::vector<std::string>& targets, const std::string& extraKeys = "") const;
    std::uint64_t Keep(const std::string& file, const MarkedText& text) const;
    std::string program;
    std::string config;
};

// Microseconds from the start to now.
std::int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start);

// The daemon's cycle time as the machine gives it now (its worker runs at idle priority): the mean
// over 20 cycles of a run on its configured files, which write bytesPerCycle in each cycle; at
// least 100 us. 0 when the daemon completes no 20 cycles within a minute.
std::int64_t MeasureCycleMicroseconds(const Daemon& daemon, std::uint64_t bytesPerCycle);

// The daemon's message in the fault suite: days, hours, minutes, seconds and milliseconds in fixed
// widths, so that every version of a file has the same size; the milliseconds change every cycle.
inline constexpr char daemonFormat[] = "MARK %5u %2u %2u %2u %3u";
inline constexpr char daemonMarker[] = "MARK ";
inline constexpr char initialMessage[] = "MARK 00000 00 00 00 000";
bool IsDaemonMessage(std::string_view line);

// A file the daemon keeps: fixed lines around one message line.
struct MarkedText {
    std::string before;  // the lines before the message line, each ending CR LF
    std::string after;
    std::string With(std::string_view message) const { return before + std::string(message) + "\r\n" + after; }
    // Whether the bytes are one whole version of the file: the fixed lines byte for byte, and a
    // complete message line between them.
    bool Holds(std::string_view bytes) const;
};
// About the given number of bytes of numbered lines, the message line at the given share of them.
MarkedText MakeMarkedText(std::size_t bytes, double messageAt, const std::string& tag);

// A file the stamper keeps: numbered lines, every tenth with the keyword in it. A run's message is
// a letter-case variant of the keyword itself, so the keyword lines stay keyword lines, the size
// stays, and the test knows the new text of every run.
struct KeywordText {
    std::string bytes;                   // the lines in CR LF form, keywords all in capitals
    std::vector<std::size_t> keywords;   // offset of each keyword
    std::string With(std::string_view variant) const;
};
KeywordText MakeKeywordText(std::size_t bytes);
// The keyword with the letters whose bit is set in the number in lower case.
std::string KeywordVariant(std::uint64_t number);

// Holds the rewrite lock of every directory: while it is held, no rewrite by either program is in
// progress there, so what lies in the directories is a state between rewrites.
class Quiet {
public:
    explicit Quiet(const std::vector<std::string>& directories);
    void Release() { locks.clear(); }

private:
    std::vector<std::unique_ptr<e2e::DirectoryLock>> locks;
};

// Waits until the daemon has written the given number of bytes more than now (cycles of a known
// size) or the timeout has passed; true when it has.
bool AwaitBytesWritten(pid_t pid, std::uint64_t bytes, std::chrono::milliseconds timeout);

}  // namespace fault
