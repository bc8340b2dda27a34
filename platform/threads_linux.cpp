// SPDX-License-Identifier: ISC
#include "platform/threads.h"

#include <cerrno>
#include <climits>
#include <limits>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t stackBonusLimit = 32000;
constexpr std::size_t stackBonus = 512;

// The I/O priority calls have no glibc wrapper.
constexpr int ioprioWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a thread id
constexpr int ioprioClassIdle = 3;   // IOPRIO_CLASS_IDLE
constexpr int ioprioClassShift = 13;

std::recursive_mutex& ProcessLock() {
    static std::recursive_mutex lock;
    return lock;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, nullptr, nullptr, 0);
}

// Blocks until a wake-up is there to take, and takes it. False when the system refuses the wait.
bool TakeWakeup(std::atomic<std::uint32_t>& wakeups) {
    for (;;) {
        std::uint32_t pending = wakeups.load();
        if (pending > 0) {
            if (wakeups.compare_exchange_weak(pending, pending - 1)) return true;
            continue;
        }
        // EAGAIN: a wake-up came between the load and the wait; EINTR: a signal's handler ran.
        if (Futex(wakeups, FUTEX_WAIT_PRIVATE, 0) != 0 && errno != EAGAIN && errno != EINTR) return false;
    }
}

void* RunThread(void* procedure) {
    reinterpret_cast<ThreadProc>(procedure)();
    return nullptr;
}

}  // namespace

bool StartThread(ThreadProc procedure, std::uint16_t stackSize) {
    std::size_t size = stackSize;
    if (stackSize < stackBonusLimit) size += stackBonus;
    long systemMinimum = sysconf(_SC_THREAD_STACK_MIN);
    if (systemMinimum > 0 && size < static_cast<std::size_t>(systemMinimum)) size = static_cast<std::size_t>(systemMinimum);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, size);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, RunThread, reinterpret_cast<void*>(procedure));
    pthread_attr_destroy(&attributes);
    return result == 0;
}

bool CreateSemaphore(CountingSemaphore& semaphore) {
    std::lock_guard<std::recursive_mutex> guard(ProcessLock());
    semaphore.count = 0;
    semaphore.wakeups.store(0);
    // A wake of no one: a system that does not provide the event (no futex, or a filter that
    // forbids it) says so here rather than at the first wait.
    return Futex(semaphore.wakeups, FUTEX_WAKE_PRIVATE, 1) >= 0;
}

bool WaitSemaphore(CountingSemaphore& semaphore) {
    {
        std::lock_guard<std::recursive_mutex> guard(ProcessLock());
        if (semaphore.count == std::numeric_limits<std::int16_t>::min()) return false;
        --semaphore.count;
        if (semaphore.count >= 0) return true;
    }
    // The blocking happens outside the lock, so that a signal can be given meanwhile.
    return TakeWakeup(semaphore.wakeups);
}

bool SignalSemaphore(CountingSemaphore& semaphore) {
    std::lock_guard<std::recursive_mutex> guard(ProcessLock());
    if (semaphore.count == std::numeric_limits<std::int16_t>::max()) return false;
    if (semaphore.count < 0) {
        semaphore.wakeups.fetch_add(1);
        if (Futex(semaphore.wakeups, FUTEX_WAKE_PRIVATE, 1) < 0) {
            semaphore.wakeups.fetch_sub(1);
            return false;
        }
    }
    ++semaphore.count;
    return true;
}

bool SetIdlePriority() {
    sched_param parameters{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters) != 0) return false;
    // Idle I/O as well, so the rewrites take no disk time from other work. A kernel without I/O
    // priorities leaves the disk share as it is; that is no reason to stop.
    long self = syscall(SYS_gettid);
    syscall(SYS_ioprio_set, ioprioWhoProcess, static_cast<int>(self), ioprioClassIdle << ioprioClassShift);
    return true;
}
