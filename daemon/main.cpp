// SPDX-License-Identifier: ISC
// mervik: the resident daemon that keeps a line of uptime text current in up to ten text files.
#include "common/allowed.h"
#include "common/diagnostic.h"
#include "common/formatter.h"
#include "common/options.h"
#include "common/text.h"
#include "daemon/check.h"
#include "daemon/config.h"
#include "daemon/cycle.h"
#include "daemon/worker.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

constexpr std::uint16_t workerStackSize = 4096;
constexpr char programLabel[] = "mervik";

constexpr char usage[] =
    "Usage: mervik\n"
    "       mervik --check | --help | --version\n"
    "Keeps a line of uptime text current in up to ten files, as the configuration file says: the\n"
    "name the program is started under with the extension CFG (started as ~/bin/mervik, it reads\n"
    "~/bin/mervik.CFG). Every line of a rewritten file ends in CR LF.\n"
    "  --check  read the configuration as the daemon would, show its first error or what each file\n"
    "           would get, and change nothing (exit status 0 all files rewritable, 1 some file\n"
    "           would be left alone, 2 configuration error)\n"
    "Exit status: 2 configuration or command-line error (after a tone), 3 Ctrl-C or Ctrl-\\,\n"
    "148 out of memory, 194-200 a failed system call; SIGTERM and SIGHUP end it by the signal.\n";

CountingSemaphore keepAliveSemaphore;
TerminationProc previousTermination = nullptr;

// Wakes the main thread at every end of the process; neither waits for the worker nor touches a file.
void DaemonTermination() {
    if (!SignalSemaphore(keepAliveSemaphore)) RunTimeError("DosSemClear", exitSemClearFailed);
    previousTermination();
}

// The program's name locates the configuration; a longer name cut to 128 characters would be the
// name of some other configuration file.
bool ProgramNameTooLong() {
    return ArgumentLength(0) > argumentCapacity;
}

void ReadConfiguration() {
    char programName[argumentCapacity + 1];
    if (ProgramNameTooLong()) {
        MessageLine line;
        Append(line, "mervik: the program's name is longer than 128 characters");
        (void)SayLine(line);
        FatalExit();
    }
    ArgumentText(0, programName);
    static ConfigReport report;
    if (!ReadDaemonConfig(daemonConfig, programName, report)) {
        SayConfigDefect(report);
        FatalExit();
    }
}

// --help, --version and --check end the run here; any other first argument beginning with "-" is
// refused. Other arguments are ignored.
void TakeOption() {
    const ProgramOption option = FirstArgumentOption();
    AnswerHelpOrVersion(option, usage, WithTerminator(programLabel));
    if (option == ProgramOption::Check) {
        char programName[argumentCapacity + 1];
        ArgumentText(0, programName);
        EndProgram(CheckDaemonConfig(programName, ProgramNameTooLong()));
    }
    if (option != ProgramOption::None) RefuseOption(programLabel);
}

// Confines the process beneath the directories of its targets as the name walk resolves them now;
// the worker leaves a target whose walk later ends elsewhere.
void ConfineToTheTargetsDirectories() {
    static_assert(maxTargetFiles <= maxAllowedDirectories);
    for (std::size_t i = 0; i < daemonConfig.fileCount; ++i) {
        static_cast<void>(AllowDirectoryOf(allowedDirectories, daemonConfig.fileNames[i]));
    }
    static_cast<void>(ConfineBeneath(allowedDirectories));
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    zeroFill = true;
    TakeOption();
    if (!CreateSemaphore(keepAliveSemaphore)) RunTimeError("DosSemSet", exitSemSetFailed);
    previousTermination = InstallTermination(DaemonTermination);
    ReadConfiguration();
    cmsecMinSlice = ReadMinSlice();
    ticksPerSecond = TicksPerSecond(cmsecMinSlice);
    ConfineToTheTargetsDirectories();
    if (!StartThread(RunUpdateCycles, workerStackSize)) RunTimeError("DosCreateThread", exitThreadFailed);
    if (!WaitSemaphore(keepAliveSemaphore)) RunTimeError("DosSemRequest", exitSemRequestFailed);
    EndProgram(exitNormal);
}
