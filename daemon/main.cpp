// mervik: the resident daemon that keeps a line of uptime text current in up to ten text files.
#include "common/line_file.h"
#include "daemon/config.h"
#include "daemon/cycle.h"
#include "daemon/worker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

constexpr std::uint16_t workerStackSize = 4096;
constexpr std::uint16_t workerPriority = 1;  // relative: the worker lowers its own class itself

CountingSemaphore keepAliveSemaphore;
TerminationProc previousTermination = nullptr;

// Wakes the main thread at every end of the process; neither waits for the worker nor touches a file.
void DaemonTermination() {
    if (!SignalSemaphore(keepAliveSemaphore)) RunTimeError("DosSemClear", 196);
    previousTermination();
}

void ReadConfiguration() {
    char programName[argumentCapacity + 1];
    // A longer name cut to 128 characters would be the name of some other configuration file.
    if (ArgumentLength(0) > argumentCapacity) FatalExit();
    ArgumentText(0, programName);
    if (!ReadDaemonConfig(daemonConfig, programName)) FatalExit();
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    if (!CreateSemaphore(keepAliveSemaphore)) RunTimeError("DosSemSet", 199);
    previousTermination = InstallTermination(DaemonTermination);
    IoCheck = false;
    uptimeClock = UptimeClock{};
    ReadConfiguration();
    cmsecMinSlice = ReadMinSlice();
    ticksPerSecond = TicksPerSecond(cmsecMinSlice);
    if (!StartThread(RunUpdateCycles, workerStackSize, workerPriority)) RunTimeError("DosCreateThread", 195);
    if (!WaitSemaphore(keepAliveSemaphore)) RunTimeError("DosSemRequest", 197);
    EndProgram(0);
}
