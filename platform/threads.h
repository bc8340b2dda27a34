// Threads, the counting semaphore and thread priority: the process services of the daemon.
#pragma once

#include <cstdint>
#include <semaphore>

// Starts a thread running the procedure, with a stack of the requested size plus 512 bytes (at least
// the system's minimum). priority is relative: the thread's priority changes by (priority - 1).
// False when the thread cannot be started.
using ThreadProc = void (*)();
[[nodiscard]] bool StartThread(ThreadProc procedure, std::uint16_t stackSize, std::uint16_t priority);

// A counting semaphore: a signed count changed under the process-wide lock, and one event on which
// a waiter blocks without a time limit until a signal wakes it.
struct CountingSemaphore {
    std::int16_t count = 0;
    std::binary_semaphore event{0};
};

// Each returns false when the system call beneath it fails.
[[nodiscard]] bool CreateSemaphore(CountingSemaphore& semaphore);
[[nodiscard]] bool WaitSemaphore(CountingSemaphore& semaphore);
[[nodiscard]] bool SignalSemaphore(CountingSemaphore& semaphore);

// Moves the calling thread to the idle-time class: it runs, and does its disk work, only when
// nothing else wants the processor or the disk. False when the system refuses.
[[nodiscard]] bool SetIdlePriority();
