// SPDX-License-Identifier: ISC
// xmervik: expands the keyword "UPTIMEMESSAGE" in one text file into the system's uptime message.
#include "common/allowed.h"
#include "common/diagnostic.h"
#include "common/formatter.h"
#include "common/options.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "stamper/expand.h"

namespace {

constexpr char programName[] = "xmervik";

char fileName[nameCapacity];
char messageFormat[shortTextCapacity];
char systemName[shortTextCapacity];
AllowedDirectories allowedDirectory;

constexpr char usage[] =
    "Usage: xmervik FILE\n"
    "       xmervik -h | --help | -V | --version\n"
    "Replaces the first UPTIMEMESSAGE (in any letter case) of every line of FILE by the system's\n"
    "uptime message, formatted from the variable XMERVIK (for example XMERVIK='Up %u days').\n"
    "Every line of the rewritten file ends in CR LF; a script (#!) is left as it is. A FILE whose\n"
    "name begins with \"-\" is given as ./-NAME. A FILE that does not exist is made empty.\n"
    "Exit status: 0 stamped, 1 FILE left as it was, 2 command-line error (after a tone); the\n"
    "reason goes to standard error. See xmervik(1).\n";

// --help and --version end the run here; any other first argument beginning with "-" is refused.
void TakeOption() {
    const ProgramOption option = FirstArgumentOption();
    AnswerHelpOrVersion(option, usage, WithTerminator(programName));
    if (option != ProgramOption::None) RefuseOption(programName);
}

// Exactly one name, of at most 128 characters: cut short, a longer one would denote another file.
void TakeFileName() {
    if (ArgumentCount() == 0) {
        MessageLine reason;
        Append(reason, "missing file name");
        CommandLineError(programName, reason);
    }
    if (ArgumentCount() > 1) RefuseExtraOperand(programName, 2);
    if (ArgumentLength(1) > argumentCapacity) RefuseLongName(programName);
    ArgumentText(1, fileName);
}

// Confines the process beneath the directory that the name walk reaches for the file, before the
// rewrite walks the name again. A name that the walk refuses confines the process beneath no
// directory: the rewrite then leaves the file for the walk's own reason. A directory that could not
// be walked to or read for a cause of the moment leaves the file for that cause: the confinement
// would refuse the file, and the reason would not be the one that stopped it. A part of the
// confinement that could not be set up is named on standard error; the stamp goes on with the rest.
void ConfineToTheFilesDirectory() {
    int error = 0;
    if (AllowDirectoryOf(allowedDirectory, fileName, error) == AllowOutcome::Fault) {
        SayLeftAsItWas(programName, fileName, LeftAlone::ReadFailed, error);
        EndProgram(exitFileLeftAlone);
    }
    SayConfinementShortfall(programName, ConfineBeneath(allowedDirectory));
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    CloseInheritedDescriptors();
    zeroFill = true;
    TakeOption();
    TakeFileName();
    SystemName(systemName);
    ReadMessageFormat(messageFormat, DosScanEnv(formatVariable), systemName);
    ConfineToTheFilesDirectory();
    const RewriteFailure failure = ExpandFile(fileName, messageFormat, ReadMsecs());
    if (failure.why != LeftAlone::None) {
        SayLeftAsItWas(programName, fileName, failure.why, failure.error);
        EndProgram(exitFileLeftAlone);
    }
    EndProgram(exitNormal);
}
