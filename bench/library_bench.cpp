// SPDX-License-Identifier: ISC
// The calls that stand on the C and C++ libraries: the daemon's marker search in a line, numbers to
// digits, the real conversion, the keep-alive semaphore's signal and wait, and the lock wait, both
// when the lock is free and when it is handed over by another holder.
#include "bench_files.h"
#include "common/formatter.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/threads.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The daemon looks for its marker text in every line of a file; most lines do not hold it.
void FindMarker(benchmark::State& state, const std::string& text) {
    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    static constexpr char marker[] = "Up for";
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindText(line, WithTerminator(marker)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

// An 80-byte line: without the marker's first letter, with it in near misses, and with the marker.
void BM_FindTextInLine(benchmark::State& state) {
    static constexpr const char* lines[] = {
        "Hanna Virtanen, Systems team; up until Tuesday, the usual number: +358 40 555 0142",
        "Uptime Upward Upper Upon Update Uphill Upkeep Uplift Upload Upmost Uproar Upset U",
        "Kestrel Works, Harbour Road 12, 00180 Helsinki.  Up for 1234 days 07:05 hours.  ",
    };
    FindMarker(state, lines[state.range(0)]);
}
BENCHMARK(BM_FindTextInLine)->DenseRange(0, 2);

// A line of the line buffer's size with many near misses ("Up fo").
void BM_FindTextInLongLine(benchmark::State& state) {
    std::string text;
    while (text.size() < 60000) text += "Up fo Uptime Upward ";
    FindMarker(state, text);
}
BENCHMARK(BM_FindTextInLongLine);

// The uptime's small numbers and large ones, in the base given.
void BM_NumberToText(benchmark::State& state) {
    static constexpr std::uint32_t values[] = {0, 7, 42, 59, 1234, 65535, 123456789, 4294967295u};
    const auto base = static_cast<unsigned>(state.range(0));
    std::array<char, numberTextCapacity> digits;
    for (auto _ : state) {
        for (std::uint32_t value : values) benchmark::DoNotOptimize(NumberToText(value, base, digits));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(std::size(values)) * state.iterations());
}
BENCHMARK(BM_NumberToText)->Arg(10)->Arg(16);

// Reals at the default precision, at all 17 digits and at one, from the middle and the ends of the
// range, a single among them.
void BM_FormatReals(benchmark::State& state) {
    static constexpr char format[] = "%r %.17r %.1r %r %.9r %r";
    const double middle = 3.14159265358979;
    const double large = 1.7976931348623157e308;
    const double small = 4.9406564584124654e-324;
    const double tie = 0.125;
    const float single = 2.5e-3f;
    const double negative = -0.000123456;
    const std::array<FormatArgument, 6> arguments{{{8, &middle}, {8, &large}, {8, &small}, {8, &tie}, {4, &single},
                                                   {8, &negative}}};
    std::array<char, formatBufferCapacity> work;
    for (auto _ : state) {
        formatText(work, WithTerminator(format), arguments);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(arguments.size()) * state.iterations());
}
BENCHMARK(BM_FormatReals);

// A signal and the wait that takes it, without blocking: the count's lock and the event's calls.
void BM_SemaphoreSignalThenWait(benchmark::State& state) {
    static CountingSemaphore semaphore;
    if (!CreateSemaphore(semaphore)) return state.SkipWithError("CreateSemaphore");
    for (auto _ : state) {
        if (!SignalSemaphore(semaphore) || !WaitSemaphore(semaphore)) return state.SkipWithError("semaphore");
    }
}
BENCHMARK(BM_SemaphoreSignalThenWait);

// A waiter blocked on the event, woken by a signal from another thread: the time from the signal
// to the waiter's return.
void BM_SemaphoreWakeUp(benchmark::State& state) {
    static CountingSemaphore semaphore;
    if (!CreateSemaphore(semaphore)) return state.SkipWithError("CreateSemaphore");
    std::atomic<std::int64_t> signalled{0};
    for (auto _ : state) {
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            signalled.store(std::chrono::steady_clock::now().time_since_epoch().count());
            static_cast<void>(SignalSemaphore(semaphore));
        });
        const bool taken = WaitSemaphore(semaphore);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        waker.join();
        if (!taken) return state.SkipWithError("WaitSemaphore");
        state.SetIterationTime(static_cast<double>(now - signalled.load()) / 1e9);
    }
}
BENCHMARK(BM_SemaphoreWakeUp)->UseManualTime()->Iterations(400);

// Two descriptions of one scratch file, so that a lock on one excludes the other.
struct LockedPair {
    int holder = -1;
    int waiter = -1;
    LockedPair() {
        const std::string path = bench::PutScratchFile("lock.txt", "lock");
        holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        waiter = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~LockedPair() {
        close(holder);
        close(waiter);
    }
};

// The lock wait's path when no one holds the lock: one try.
void BM_LockWithinFree(benchmark::State& state) {
    LockedPair files;
    for (auto _ : state) {
        if (SysLockWithin(files.waiter, 5000) != 0) return state.SkipWithError("SysLockWithin");
        flock(files.waiter, LOCK_UN);
    }
}
BENCHMARK(BM_LockWithinFree);

// Another holder lets the lock go while the wait is on, after 2 to 4 ms: the time from the release
// to the lock.
void BM_LockWithinHandOver(benchmark::State& state) {
    LockedPair files;
    std::atomic<std::int64_t> released{0};
    std::int64_t round = 0;
    for (auto _ : state) {
        if (flock(files.holder, LOCK_EX) != 0) return state.SkipWithError("flock");
        const auto hold = std::chrono::microseconds(2000 + (round++ * 397) % 2000);
        std::thread holder([&] {
            std::this_thread::sleep_for(hold);
            released.store(std::chrono::steady_clock::now().time_since_epoch().count());
            flock(files.holder, LOCK_UN);
        });
        const int result = SysLockWithin(files.waiter, 5000);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        holder.join();
        if (result != 0) return state.SkipWithError("SysLockWithin");
        flock(files.waiter, LOCK_UN);
        state.SetIterationTime(static_cast<double>(now - released.load()) / 1e9);
    }
}
BENCHMARK(BM_LockWithinHandOver)->UseManualTime()->Iterations(200);

}  // namespace
