// SPDX-License-Identifier: ISC
#include "daemon/worker.h"

#include "common/rewrite.h"
#include "daemon/cycle.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

#include <memory>
#include <new>

DaemonConfig daemonConfig;
UptimeClock uptimeClock;
std::uint16_t cmsecMinSlice = 0;
std::uint16_t ticksPerSecond = 0;
AllowedDirectories allowedDirectories;

namespace {


// The worker's rewrite state, stream buffers and names, kept off its small stack, and what it
// remembers of the files it left for what they hold.
Rewrite rewrite;
Refusal refusals[maxTargetFiles];

void SleepTicks(std::uint32_t ticks) {
    if (!DosSleep(TickMilliseconds(ticks, cmsecMinSlice))) RunTimeError("DosSleep", exitSleepFailed);
}

}  // namespace

void RunUpdateCycles() {
    if (!SetIdlePriority()) RunTimeError("DosSetPrty", exitSetPriorityFailed);
    rewrite.allowed = &allowedDirectories;
    for (;;) {
        // The line buffer is held only while the cycle works, not during the pause.
        std::unique_ptr<char[]> line(new (std::nothrow) char[lineCapacity]);
        if (!line) RunTimeError("FarAllocate: Out Of Memory", exitOutOfMemory);
        RunCycle(rewrite, daemonConfig, uptimeClock, ReadMsecs(), std::span<char>(line.get(), lineCapacity),
                 refusals);
        line.reset();
        SleepTicks(PauseTicks(ticksPerSecond, daemonConfig.updateInterval));
    }
}
