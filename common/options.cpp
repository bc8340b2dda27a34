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

bool ShowVersion(std::span<const char> programName) {
    char text[argumentCapacity] = {};
    CopyText(text, programName);
    AppendText(text, WithTerminator(" " MERVIK_VERSION "\n"));
    return WriteStandardOutput(std::span<const char>(text, TextLength(text)));
}
