// SPDX-License-Identifier: ISC
#include "common/options.h"

#include "common/text.h"
#include "platform/process.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr char optionMark = '-';

struct OptionName {
    ProgramOption option;
    std::span<const char> name;
};

const OptionName optionNames[] = {
    {ProgramOption::Help, WithTerminator("--help")},
    {ProgramOption::Version, WithTerminator("--version")},
    {ProgramOption::Check, WithTerminator("--check")},
};

bool SameText(std::span<const char> a, std::span<const char> b) {
    std::size_t length = TextLength(a);
    return length == TextLength(b) && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin());
}

// The program's name, a blank, the version of the build and a line end; false when the write failed.
bool ShowVersion(std::span<const char> programName) {
    char text[argumentCapacity] = {};
    CopyText(text, programName);
    AppendText(text, WithTerminator(" " MERVIK_VERSION "\n"));
    return WriteStandardOutput(std::span<const char>(text, TextLength(text)));
}

}  // namespace

ProgramOption FirstArgumentOption() {
    if (ArgumentCount() == 0) return ProgramOption::None;
    char argument[argumentCapacity + 1];
    ArgumentText(1, argument);
    if (argument[0] != optionMark) return ProgramOption::None;
    // A longer argument cut to the capacity could only look like an option it is not.
    if (ArgumentLength(1) > argumentCapacity) return ProgramOption::Unknown;
    for (const OptionName& option : optionNames) {
        if (SameText(argument, option.name)) return option.option;
    }
    return ProgramOption::Unknown;
}

void AnswerHelpOrVersion(ProgramOption option, std::span<const char> usage, std::span<const char> programName) {
    bool written = true;
    if (option == ProgramOption::Help) {
        written = WriteStandardOutput(usage.first(TextLength(usage)));
    } else if (option == ProgramOption::Version) {
        written = ShowVersion(programName);
    } else {
        return;
    }
    EndProgram(written ? exitNormal : exitCommandLineError);
}
