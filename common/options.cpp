// SPDX-License-Identifier: ISC
#include "common/options.h"

#include "common/diagnostic.h"
#include "common/text.h"
#include "platform/process.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Matches the program's first argument against a fixed table of spellings and either answers it or
// refuses it. FirstArgumentOption only classifies: its result is what AnswerHelpOrVersion expects,
// and Unknown is kept apart from None so that a caller can tell a bad option from an ordinary
// operand. The refusal functions read the argument again by its number, so no text is passed
// between the steps. Each builds one message line and hands it to CommandLineError, which ends the
// run.
constexpr char optionMark = '-';

struct OptionName {
    ProgramOption option;
    std::span<const char> name;
};

const OptionName optionNames[] = {
    {ProgramOption::Help, WithTerminator("--help")},
    {ProgramOption::Help, WithTerminator("-h")},
    {ProgramOption::Version, WithTerminator("--version")},
    {ProgramOption::Version, WithTerminator("-V")},
    {ProgramOption::Check, WithTerminator("--check")},
    {ProgramOption::Once, WithTerminator("--once")},
};

// The letters of the short options, which the refusal of "-hx" passes over to name the "x".
constexpr char shortLetters[] = "hV";

// Lengths are compared first, so a prefix is no match: "--versio" (8) fails against "--version"
// (9) before any byte is compared, and b is not read past its text.
bool SameText(std::span<const char> a, std::span<const char> b) {
    std::size_t length = TextLength(a);
    return length == TextLength(b) && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin());
}

constexpr char versionText[] =
    " " MERVIK_VERSION "\n"
    "Copyright (c) 2026 The mervik developers\n"
    "License ISC: <https://opensource.org/licenses/ISC>. This is free software: you are free to\n"
    "change and redistribute it. There is NO WARRANTY, to the extent permitted by law.\n";

// The program's name and the version, the copyright and the licence; false when the write failed.
bool ShowVersion(std::span<const char> programName) {
    // Room for a name of argumentCapacity bytes and the whole version text; sizeof counts that
    // text's terminator, which ends the joined string.
    char text[argumentCapacity + sizeof versionText] = {};
    CopyText(text, programName);
    AppendText(text, WithTerminator(versionText));
    return WriteStandardOutput(std::span<const char>(text, TextLength(text)));
}

}  // namespace

ProgramOption FirstArgumentOption() {
    if (ArgumentCount() == 0) return ProgramOption::None;
    char argument[argumentCapacity + 1];
    ArgumentText(1, argument);
    // Tested before the length, so a long operand without the mark is None, not Unknown.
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
    // Reached only for Help and Version; a failed write changes the exit code, so a caller reading
    // the output can notice it.
    EndProgram(written ? exitNormal : exitCommandLineError);
}

void RefuseOption(const char* program) {
    char argument[argumentCapacity + 1];
    ArgumentText(1, argument);
    MessageLine reason;
    const std::size_t length = TextLength(argument);
    // A lone "-" has no letter to name, so it is quoted whole like a long option.
    if (length < 2 || argument[1] == optionMark) {
        Append(reason, "unrecognized option '");
        AppendShown(reason, argument);
        Append(reason, "'");
    } else {
        // Stops at the first letter outside shortLetters, or at the last one: "-hx" names "x", and
        // "-hV", all known letters, names "V".
        std::size_t letter = 1;
        while (letter + 1 < length && std::strchr(shortLetters, argument[letter]) != nullptr) ++letter;
        Append(reason, "unknown option -- ");
        AppendShown(reason, std::span<const char>(argument + letter, 1));
    }
    CommandLineError(program, reason);
}

void RefuseExtraOperand(const char* program, std::size_t n) {
    char argument[argumentCapacity + 1];
    ArgumentText(n, argument);
    MessageLine reason;
    Append(reason, "extra operand '");
    AppendShown(reason, argument);
    // The full length shows that the quoted text was cut; the dots go inside the quotes.
    if (ArgumentLength(n) > argumentCapacity) Append(reason, "...");
    Append(reason, "'");
    CommandLineError(program, reason);
}

void RefuseLongName(const char* program) {
    MessageLine reason;
    Append(reason, "name longer than 128 characters");
    CommandLineError(program, reason);
}
