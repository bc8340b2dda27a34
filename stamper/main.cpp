// xmervik: expands the keyword "UPTIMEMESSAGE" in one text file into the system's uptime message.
#include "common/line_file.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "stamper/expand.h"

namespace {

char fileName[260];
char messageFormat[formatCapacity];

}  // namespace

int main(int argc, char* argv[]) {
    InitializeProcess(argc, argv);
    // A name longer than an argument may be is refused like a wrong count: cut short, it would
    // denote another file.
    if (ArgumentCount() != 1 || ArgumentLength(1) > argumentCapacity) FatalExit();
    IoCheck = false;
    ReadMessageFormat(messageFormat, DosScanEnv(formatVariable));
    ArgumentText(1, fileName);
    ExpandFile(fileName, messageFormat, ReadMsecs());
    EndProgram(0);
}
