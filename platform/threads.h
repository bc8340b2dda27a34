// SPDX-License-Identifier: ISC
// Threads, the counting semaphore and thread priority: the process services of the daemon.
#pragma once

#include <cstdint>
#include <semaphore.h>

// Starts a thread running the procedure, at the priority of the thread that starts it, with a stack
// of the requested size plus 512 bytes (at least the system's minimum). False when the thread cannot
// be started.
using ThreadProc = void (*)();
[[nodiscard]] bool StartThread(ThreadProc procedure, std::uint16_t stackSize);

// A counting semaphore: a signed 16-bit count changed under the process-wide lock, and one event (the
// C library's semaphore, counting the wake-ups not yet taken) on which a waiter blocks without a
// time limit.
struct CountingSemaphore {
    std::int16_t count = 0;
    sem_t wakeups{};
};

// Each returns false when the system refuses the event's call beneath it, or when the count would
// leave its 16 bits (more waiters or more signals than it can hold: the count stays as it was).
[[nodiscard]] bool CreateSemaphore(CountingSemaphore& semaphore);
[[nodiscard]] bool WaitSemaphore(CountingSemaphore& semaphore);
[[nodiscard]] bool SignalSemaphore(CountingSemaphore& semaphore);

// Moves the calling thread to the idle-time class: it runs, and does its disk work, only when
// nothing else wants the processor or the disk. False when the system refuses.
[[nodiscard]] bool SetIdlePriority();
