// SPDX-License-Identifier: ISC
// The daemon's process services: the counting semaphore between two threads and at the limits of
// its count, and a termination procedure whose own call fails while the process ends.
#include "platform/process.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t stackSize = 4096;
constexpr int countLimit = std::numeric_limits<std::int16_t>::max();

CountingSemaphore handOver;
std::atomic<bool> woken{false};

bool WaitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load();
}

TEST(CountingSemaphore, AWaiterBlocksUntilAnotherThreadSignals) {
    ASSERT_TRUE(CreateSemaphore(handOver));
    ASSERT_TRUE(StartThread([] { woken.store(WaitSemaphore(handOver)); }, stackSize));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woken.load()) << "the waiter went on without a signal";
    ASSERT_TRUE(SignalSemaphore(handOver));
    EXPECT_TRUE(WaitFor(woken));

    // Signals given before the waits are counted: the waits that follow do not block.
    ASSERT_TRUE(SignalSemaphore(handOver));
    ASSERT_TRUE(SignalSemaphore(handOver));
    EXPECT_TRUE(WaitSemaphore(handOver));
    EXPECT_TRUE(WaitSemaphore(handOver));
    EXPECT_EQ(handOver.count, 0);
}

TEST(CountingSemaphore, ASignalBeyondTheCountsRangeFailsAndChangesNothing) {
    CountingSemaphore semaphore;
    ASSERT_TRUE(CreateSemaphore(semaphore));
    for (int i = 0; i < countLimit; ++i) ASSERT_TRUE(SignalSemaphore(semaphore)) << i;
    EXPECT_FALSE(SignalSemaphore(semaphore));
    EXPECT_EQ(semaphore.count, countLimit);
    EXPECT_TRUE(WaitSemaphore(semaphore));
    EXPECT_TRUE(SignalSemaphore(semaphore));
}

// The daemon's termination procedure with a semaphore that can take no further signal.
CountingSemaphore full;
TerminationProc previous = nullptr;

void TerminationThatCannotSignal() {
    if (!SignalSemaphore(full)) RunTimeError("DosSemClear", exitSemClearFailed);
    previous();
}

char programName[] = "mervik";
char* arguments[] = {programName, nullptr};

// The daemon's start as far as its termination procedure.
void InstallFailingTermination() {
    InitializeProcess(1, arguments);
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test sees standard error
    if (!CreateSemaphore(full)) _exit(1);
    for (int i = 0; i < countLimit; ++i) {
        if (!SignalSemaphore(full)) _exit(1);
    }
    previous = InstallTermination(TerminationThatCannotSignal);
}

// However the end comes, the failure inside the chain ends the process with its own code and line;
// the end that ran the chain never waits for a chain that cannot come back.
TEST(TerminationChain, AFailureInsideItEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallFailingTermination();
            EndProgram(exitNormal);
        },
        ::testing::ExitedWithCode(exitSemClearFailed), "DosSemClear\r\n$")
        << "the program's own end";
    EXPECT_EXIT(
        {
            InstallFailingTermination();
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(exitSemClearFailed), "DosSemClear\r\n$")
        << "an end by SIGTERM";
}

}  // namespace
