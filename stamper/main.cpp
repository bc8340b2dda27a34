// SPDX-License-Identifier: ISC
// xmervik: expands the keyword "UPTIMEMESSAGE" in one text file into the system's uptime message.
#include "common/formatter.h"
#include "common/options.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "stamper/expand.h"

namespace {

char fileName[nameCapacity];
char messageFormat[shortTextCapacity];

constexpr char usage[] =
    "Usage: xmervik FILE\n"
    "       xmervik --help | --version\n"
    "Replaces the first UPTIMEMESSAGE (in any letter case) of every line of FILE by the system's\n"
    "uptime message, formatted from the variable XMERVIK (for example XMERVIK='Up %u days').\n"
    "Every line of the rewritten file ends in CR LF. A FILE whose name begins with \"-\" is given\n"
    "as ./-NAME. A FILE that does not exist is made empty.\n"
    "Exit status: 0 stamped, 1 FILE left as it was, 2 command-line error (after a tone).\n";

// --help and --version end the run here; any other first argument beginning with "-" is refused.
void TakeOption() {
    const ProgramOption option = FirstArgumentOption();
    AnswerHelpOrVersion(option, usage, WithTerminator("xmervik"));
    if (option != ProgramOption::None) FatalExit();
}

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    zeroFill = true;
    TakeOption();
    // A name longer than an argument may be is refused like a wrong count: cut short, it would
    // denote another file.
    if (ArgumentCount() != 1 || ArgumentLength(1) > argumentCapacity) FatalExit();
    ReadMessageFormat(messageFormat, DosScanEnv(formatVariable));
    ArgumentText(1, fileName);
    RewriteFailure failure = ExpandFile(fileName, messageFormat, ReadMsecs());
    EndProgram(failure.why == LeftAlone::None ? exitNormal : exitFileLeftAlone);
}
