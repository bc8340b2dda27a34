// SPDX-License-Identifier: ISC
// Why a rewrite left a file as it was, and the one text for each reason: the text the programs'
// messages and "mervik --check" show. Every reason has its text here; a new reason gets its row
// in the table beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// Why a rewrite left the file as it was; None when it did not.
enum class LeftAlone : std::uint8_t {
    None, Missing, NameTooLong, LinkNotFollowed, NotRegular, NotWritable, DirectoryNotWritable,
    Busy, LineTooLong, LostText, Changed, WriteFailed, AttributesNotKept, ReadFailed,
    NotADirectory, Script, OutsideAllowed, DirectoryAppendOnly, NotReadable, FlagsNotKept, MessageNotWritable,
    OpenForWriting, VersionKept, NoExchange,
};
// The first failure of a rewrite, the one that decided its outcome: why the file was left, and the
// error code (errno) of the call that failed; 0 where the file was judged, not a call failed (a line
// too long, text a copy would lose, a file that changed meanwhile, a file the user may not write).
struct RewriteFailure {
    LeftAlone why = LeftAlone::None;
    int error = 0;
};

// The count of reasons, None included: the table's size.
inline constexpr std::size_t leftAloneCount = static_cast<std::size_t>(LeftAlone::NoExchange) + 1;

// The reason's text, never empty; "" for None.
const char* ReasonText(LeftAlone reason);
