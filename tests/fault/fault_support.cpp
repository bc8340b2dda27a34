// SPDX-License-Identifier: ISC
#include "fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fault {

// Supplies the fault tests with texts whose expected bytes are known, a daemon set up in its own
// directory, and readings of a running process from /proc. A test typically makes a text, writes
// its With form, names the file through Configure or Keep, starts the program and follows its
// write counter with AwaitBytesWritten. It then holds a Quiet while Holds compares the file with
// the text. The numeric /proc readers give 0 when the process cannot be read, so a 0 may mean that
// it is gone.
const std::string xmervikProgram = XMERVIK_PATH;
const std::string mervikProgram = MERVIK_PATH;

std::mt19937_64 SeededRandom() {
    std::uint64_t seed = 0;
    // An empty FAULT_SEED counts as unset.
    if (const char* given = std::getenv("FAULT_SEED"); given != nullptr && *given != '\0') {
        seed = std::strtoull(given, nullptr, 10);
    } else {
        std::random_device device;
        // The device gives 32 bits a call, so two calls fill the upper and lower halves of the
        // seed.
        seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Printed whether given or drawn, so that a failing run can be repeated by setting FAULT_SEED
    // to this number.
    std::printf("[seed] %s.%s: FAULT_SEED=%llu\n", test != nullptr ? test->test_suite_name() : "?",
                test != nullptr ? test->name() : "?", static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
}

// Both ends can be drawn, and low must not exceed high.
std::int64_t RandomBetween(std::mt19937_64& random, std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

void Figure(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("[figure] ", stdout);
    std::vprintf(format, arguments);
    std::fputs("\n", stdout);
    // Flushed at once, so the figure is not lost if the process later ends abruptly.
    std::fflush(stdout);
    va_end(arguments);
}

// Counts the failed EXPECT and ASSERT results recorded so far, so it belongs after a test's last
// check. It needs a running test, as there is no current test info outside one.
int FailedChecks() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
    return failed;
}

void SleepUs(std::int64_t microseconds) {
    if (microseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// No value means that the file could not be opened, which keeps a missing file apart from an empty
// one. The descriptor stays on the file it opened, so a rename over the path during the read does
// not mix old and new bytes.
std::optional<std::string> TryReadBytes(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

// The inode is part of the stamp because a file replaced by rename can differ in it even where the
// times agree. Times become one number: 1 s and 5 ns give 1000000005.
FileStamp StampOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    auto nanoseconds = [](const timespec& time) { return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; };
    return {info.st_ino, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

namespace {

std::string ProcField(pid_t pid, const char* file, const std::string& field) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(stream, line)) {
        // Returns what follows the field name, blanks and unit included. strtoull skips the
        // leading blanks and stops at the unit, so " 1234 kB" reads as 1234.
        if (line.compare(0, field.size(), field) == 0) return line.substr(field.size());
    }
    return "";
}

}  // namespace

std::size_t ResidentKb(pid_t pid) {
    return std::strtoull(ProcField(pid, "status", "VmRSS:").c_str(), nullptr, 10);
}

std::size_t OpenDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// The counter covers the process's writes to all its descriptors since it started, so callers
// compare two readings or divide by the bytes of a cycle.
std::uint64_t BytesWritten(pid_t pid) {
    return std::strtoull(ProcField(pid, "io", "wchar:").c_str(), nullptr, 10);
}

// Tells whether the four ending signals are each blocked or caught, so that none of them would
// take its default action. A test can poll this before it sends one.
bool HandlesSignals(pid_t pid) {
    std::string blocked = ProcField(pid, "status", "SigBlk:");
    std::string caught = ProcField(pid, "status", "SigCgt:");
    if (blocked.empty() || caught.empty()) return false;
    std::uint64_t handled = std::strtoull(blocked.c_str(), nullptr, 16) | std::strtoull(caught.c_str(), nullptr, 16);
    // The masks are hexadecimal with signal n at bit n - 1: SIGTERM, 15, is 0x4000.
    auto bit = [](int signalNumber) { return std::uint64_t{1} << (signalNumber - 1); };
    std::uint64_t wanted = bit(SIGINT) | bit(SIGQUIT) | bit(SIGTERM) | bit(SIGHUP);
    return (handled & wanted) == wanted;
}

// The link gives each directory its own program path and configuration beside it. symlink fails on
// an existing name, so a directory can hold one Daemon only.
Daemon::Daemon(const e2e::TempDir& dir) : program(dir / "mervik"), config(dir / "mervik.CFG") {
    if (symlink(mervikProgram.c_str(), program.c_str()) != 0) throw std::runtime_error("symlink " + program);
}

// Replaces the whole configuration. extraKeys must end with a line break of its own, or the first
// target would be joined to its last key.
void Daemon::Configure(const std::vector<std::string>& targets, const std::string& extraKeys) const {
    std::string text = std::string("MESSAGETEXT=") + daemonFormat + "\nID-STRING=" + daemonMarker +
                       "\nUPDATEINTERVAL=0\nOFFSETINDAYS=0\n" + extraKeys;
    for (const std::string& target : targets) text += target + "\n";
    e2e::WriteBytes(config, text);
}

// Returns the size of the file as written, which serves as bytesPerCycle for a daemon with this
// single target.
std::uint64_t Daemon::Keep(const std::string& file, const MarkedText& text) const {
    const std::string bytes = text.With(initialMessage);
    e2e::WriteBytes(file, bytes);
    Configure({file});
    return bytes.size();
}

bool IsDaemonMessage(std::string_view line) {
    const std::string_view shape = "MARK 99999 99 99 99 999";
    if (line.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A 9 in the shape stands for any digit and every other character for itself: "MARK 00012
        // 03 04 05 006" passes, while unpadded numbers already fail on length.
        if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

bool MarkedText::Holds(std::string_view bytes) const {
    const std::size_t messageLength = sizeof initialMessage - 1;
    // Comes first because the offsets below rely on it: with a shorter input the subtractions
    // could wrap around. The 2 is the line end after the message.
    if (bytes.size() != before.size() + messageLength + 2 + after.size()) return false;
    if (bytes.substr(0, before.size()) != before) return false;
    if (bytes.substr(bytes.size() - after.size()) != after) return false;
    if (bytes.substr(before.size() + messageLength, 2) != "\r\n") return false;
    return IsDaemonMessage(bytes.substr(before.size(), messageLength));
}

// Adds whole lines until the size is reached, so the text may run slightly over, and the message
// is not counted. messageAt is a share of the lines: 0.9 of 10 lines puts 9 before the message and
// 1 after.
MarkedText MakeMarkedText(std::size_t bytes, double messageAt, const std::string& tag) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (std::size_t i = 0; total < bytes; ++i) {
        std::string line = "line " + std::to_string(i) + " of " + tag + ", a text the daemon keeps as it is\r\n";
        total += line.size();
        lines.push_back(std::move(line));
    }
    MarkedText text;
    std::size_t split = static_cast<std::size_t>(messageAt * static_cast<double>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) (i < split ? text.before : text.after) += lines[i];
    return text;
}

KeywordText MakeKeywordText(std::size_t bytes) {
    KeywordText text;
    for (std::size_t i = 0; text.bytes.size() < bytes; ++i) {
        std::string number = std::to_string(i);
        if (i % 10 == 0) {
            text.bytes += "stamp " + number + ": ";
            text.keywords.push_back(text.bytes.size());
            text.bytes += "UPTIMEMESSAGE, the rest of line " + number + "\r\n";
        } else {
            text.bytes += "line " + number + " of a long signature, kept as it is\r\n";
        }
    }
    return text;
}

std::string KeywordText::With(std::string_view variant) const {
    std::string result = bytes;
    // Replaces as many bytes as the variant has, so the length never changes and the later offsets
    // stay right. A variant must be as long as the keyword to cover it exactly.
    for (std::size_t offset : keywords) result.replace(offset, variant.size(), variant);
    return result;
}

std::string KeywordVariant(std::uint64_t number) {
    std::string variant = "UPTIMEMESSAGE";
    for (std::size_t i = 0; i < variant.size(); ++i) {
        // Bit i turns letter i to lower case: 0 leaves the word as it is, 1 gives "uPTIMEMESSAGE"
        // and 8191 lowers all 13 letters. Higher bits have no effect.
        if ((number >> i) & 1) variant[i] = static_cast<char>(variant[i] - 'A' + 'a');
    }
    return variant;
}

// The locks are taken in the order given and held until the Quiet is destroyed, so its scope
// should cover only the checks.
Quiet::Quiet(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) locks.push_back(std::make_unique<e2e::DirectoryLock>(directory));
}

bool AwaitBytesWritten(pid_t pid, std::uint64_t bytes, std::chrono::milliseconds timeout) {
    // The target is relative to the counter at the time of the call, so earlier writes do not
    // count.
    std::uint64_t target = BytesWritten(pid) + bytes;
    return e2e::WaitUntil([&] { return BytesWritten(pid) >= target; }, timeout);
}

std::int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t MeasureCycleMicroseconds(const Daemon& daemon, std::uint64_t bytesPerCycle) {
    constexpr int cycles = 20;
    e2e::Child warmUp(daemon.program, {}, {});
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    if (!AwaitBytesWritten(warmUp.Pid(), cycles * bytesPerCycle, std::chrono::seconds(60))) return 0;
    // An average over 20 cycles that includes the daemon's start: 2 s give 100000. The floor of
    // 100 keeps a measured cycle apart from the 0 returned on a timeout.
    std::int64_t cycleUs = std::max<std::int64_t>(MicrosecondsSince(start) / cycles, 100);
    warmUp.Kill();
    return cycleUs;
}

}  // namespace fault
