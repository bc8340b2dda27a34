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
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

constexpr std::uint16_t workerStackSize = 4096;
constexpr char programLabel[] = "mervik";

constexpr char usage[] =
    "Usage: mervik\n"
    "       mervik --check [CONFIG] | --once [CONFIG]\n"
    "       mervik -h | --help | -V | --version\n"
    "Keeps a line of uptime text current in up to ten files, as the configuration file says: the\n"
    "name the program is started under with the extension CFG (started as ~/bin/mervik, it reads\n"
    "~/bin/mervik.CFG; as a bare mervik, ./mervik.CFG). Every line of a rewritten file ends in CR LF.\n"
    "  --check  read the configuration (CONFIG, or the one above) as the daemon would, show its first\n"
    "           error or what each file would get and what looks wrong, and change no file (exit\n"
    "           status 0 all in order, 1 some file would be left alone or a warning, 2 error)\n"
    "  --once   one cycle over every file, then end (exit status 0 all rewritten, 1 some file left\n"
    "           alone, each named on standard error, 2 configuration error)\n"
    "Relative file names count from the current directory. Exit status: 2 configuration or\n"
    "command-line error (after a tone, the reason on standard error), 3 Ctrl-C or Ctrl-\\, 148 out\n"
    "of memory, 194-200 a failed system call; SIGTERM and SIGHUP end it by the signal.\n"
    "See mervik(1) and mervik.CFG(5).\n";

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

// The configuration file named after --check or --once, or none (then the program's name chooses it).
char configName[argumentCapacity + 1];
bool configNamed = false;
bool runOnce = false;

// What follows --check or --once: nothing, or the configuration file's name, of at most 128
// characters (cut short, it would denote another file).
void TakeConfigName() {
    if (ArgumentCount() < 2) return;
    if (ArgumentCount() > 2) RefuseExtraOperand(programLabel, 3);
    if (ArgumentLength(2) > argumentCapacity) RefuseLongName(programLabel);
    ArgumentText(2, configName);
    configNamed = true;
}

void ReadConfiguration() {
    static ConfigReport report;
    bool valid = false;
    if (configNamed) {
        valid = ReadDaemonConfigFile(daemonConfig, configName, report);
    } else {
        char programName[argumentCapacity + 1];
        if (ProgramNameTooLong()) {
            MessageLine line;
            Append(line, "mervik: the program's name is longer than 128 characters");
            (void)SayLine(line);
            FatalExit();
        }
        ArgumentText(0, programName);
        valid = ReadDaemonConfig(daemonConfig, programName, report);
    }
    if (!valid) {
        SayConfigDefect(report);
        FatalExit();
    }
}

// --help, --version and --check end the run here, --once after its cycle; any other first argument
// beginning with "-" is refused. Other arguments are ignored.
void TakeOption() {
    const ProgramOption option = FirstArgumentOption();
    AnswerHelpOrVersion(option, usage, WithTerminator(programLabel));
    if (option == ProgramOption::Check) {
        TakeConfigName();
        if (configNamed) EndProgram(CheckConfigFile(configName));
        char programName[argumentCapacity + 1];
        ArgumentText(0, programName);
        EndProgram(CheckDaemonConfig(programName, ProgramNameTooLong()));
    }
    if (option == ProgramOption::Once) {
        TakeConfigName();
        runOnce = true;
        return;
    }
    if (option != ProgramOption::None) RefuseOption(programLabel);
}

// Confines the process beneath the directories of its targets as the name walk resolves them now;
// the worker leaves a target whose walk later ends elsewhere, or that the walk refused at start. A
// directory that could not be walked to or read for a cause of the moment would leave its target
// for the whole run: the start fails instead, with the reason, so that a restart tries again. A
// part of the confinement that could not be set up is named on standard error; the daemon goes on
// with the rest.
void ConfineToTheTargetsDirectories() {
    static_assert(maxTargetFiles <= maxAllowedDirectories);
    for (std::size_t i = 0; i < daemonConfig.fileCount; ++i) {
        int error = 0;
        if (AllowDirectoryOf(allowedDirectories, daemonConfig.fileNames[i], error) != AllowOutcome::Fault) continue;
        MessageLine line;
        Append(line, "mervik: ");
        AppendShown(line, daemonConfig.fileNames[i]);
        Append(line, ": at start its directory ");
        Append(line, FailureText(LeftAlone::ReadFailed, error));
        (void)SayLine(line);
        FatalExit();
    }
    SayConfinementShortfall(programLabel, ConfineBeneath(allowedDirectories));
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    CloseInheritedDescriptors();
    zeroFill = true;
    TakeOption();
    if (!CreateSemaphore(keepAliveSemaphore)) RunTimeError("DosSemSet", exitSemSetFailed);
    ReadConfiguration();
    journalStream = StandardErrorIsJournal();
    if (!runOnce) ConnectServiceManager();
    cmsecMinSlice = ReadMinSlice();
    ticksPerSecond = TicksPerSecond(cmsecMinSlice);
    ConfineToTheTargetsDirectories();
    // The chain's signal thread starts here, beneath the confinement: until now a signal ends the
    // process from its handler, before any file is touched.
    previousTermination = InstallTermination(DaemonTermination);
    if (runOnce) EndProgram(RunSingleCycle());
    if (!StartThread(RunUpdateCycles, workerStackSize)) RunTimeError("DosCreateThread", exitThreadFailed);
    // Ready once the configuration is read and the worker runs, not after its first cycle: at idle
    // priority the worker may wait long for the processor.
    (void)NotifyServiceManager(WithoutTerminator("READY=1"));
    if (!WaitSemaphore(keepAliveSemaphore)) RunTimeError("DosSemRequest", exitSemRequestFailed);
    EndProgram(exitNormal);
}
