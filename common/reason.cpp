// SPDX-License-Identifier: ISC
#include "common/reason.h"

#include <array>
#include <cstddef>

namespace {

// Turns a LeftAlone value into its message by using the value as an index into a constant table.
// Each row repeats its enumerator so that the compiler can check the position, which lets
// ReasonText index directly without searching.
struct ReasonRow {
    LeftAlone reason;
    const char* text;
};

// In the order of the enumeration: the static_assert below and the test of the table hold it so.
constexpr std::array<ReasonRow, leftAloneCount> reasonTable{{
    {LeftAlone::None, ""},
    {LeftAlone::Missing, "no such file or directory"},
    {LeftAlone::NameTooLong, "name too long"},
    {LeftAlone::LinkNotFollowed, "a symbolic link that is not followed (another user's)"},
    {LeftAlone::NotRegular, "not a regular file"},
    {LeftAlone::NotWritable, "not writable"},
    {LeftAlone::DirectoryNotWritable, "its directory is not writable"},
    {LeftAlone::Busy, "busy (locked by another process)"},
    {LeftAlone::LineTooLong, "a line of 61440 characters or more"},
    {LeftAlone::LostText, "its text would not be kept whole"},
    {LeftAlone::Changed, "changed while it was copied"},
    {LeftAlone::WriteFailed, "the copy could not be written"},
    {LeftAlone::AttributesNotKept, "the owner, mode, ACL or attributes could not be kept"},
    {LeftAlone::ReadFailed, "could not be read"},
    {LeftAlone::NotADirectory, "not a directory"},
    {LeftAlone::Script, "a script (#!)"},
    {LeftAlone::OutsideAllowed, "outside the directories allowed at start (restart the daemon)"},
    {LeftAlone::DirectoryAppendOnly, "its directory is append-only"},
    {LeftAlone::NotReadable, "not readable"},
    {LeftAlone::FlagsNotKept, "its inode flags could not be kept"},
    {LeftAlone::MessageNotWritable, "the message holds a Ctrl-Z"},
    {LeftAlone::OpenForWriting, "open for writing by another process"},
    {LeftAlone::VersionKept, "written by another process during the exchange: its other version kept beside it"},
    {LeftAlone::NoExchange, "its file system cannot exchange names: another writer's save could be lost"},
}};

// A row left out is caught too: the array keeps its size, its last row is zero-filled and so reads
// as None (0), which does not equal the last index. The size comes from MessageNotWritable, so a
// reason added after that one is outside this check until leftAloneCount counts it.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < reasonTable.size(); ++i) {
        if (static_cast<std::size_t>(reasonTable[i].reason) != i) return false;
    }
    return true;
}
static_assert(InOrder(), "the reason table follows the order of LeftAlone");

}  // namespace

const char* ReasonText(LeftAlone reason) {
    const auto index = static_cast<std::size_t>(reason);
    // A value beyond the table, such as one cast from a number, gets the general text instead of a
    // read past the end.
    return index < reasonTable.size() ? reasonTable[index].text : "cannot be rewritten";
}
