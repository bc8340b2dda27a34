// SPDX-License-Identifier: ISC
#include "platform/threads.h"

#include <cerrno>
#include <limits>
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
constexpr int ioprioWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a thread id, 0 the calling one
constexpr int ioprioClassIdle = 3;   // IOPRIO_CLASS_IDLE
constexpr int ioprioClassShift = 13;

std::recursive_mutex& ProcessLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Blocks until a wake-up is there to take, and takes it. False when the system refuses the wait.
bool TakeWakeup(sem_t& wakeups) {
    for (;;) {
        if (sem_wait(&wakeups) == 0) return true;
        if (errno != EINTR) return false;  // EINTR: a signal's handler ran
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
    return sem_init(&semaphore.wakeups, 0, 0) == 0;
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
        if (sem_post(&semaphore.wakeups) != 0) return false;
    }
    ++semaphore.count;
    return true;
}

bool SetIdlePriority() {
    // On the calling thread (0), the only one the confinement lets the process change.
    sched_param parameters{};
    if (sched_setscheduler(0, SCHED_IDLE, &parameters) != 0) return false;
    // Idle I/O as well, so the rewrites take no disk time from other work. A kernel without I/O
    // priorities leaves the disk share as it is; that is no reason to stop.
    syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioClassIdle << ioprioClassShift);
    return true;
}
