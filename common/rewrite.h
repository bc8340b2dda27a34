// SPDX-License-Identifier: ISC
// The one way a file is rewritten. The file's complete copy is made beside it, without a name
// until it is whole, flushed, synced and closed, and then takes the file's place in one atomic
// exchange of names, but only while the file is still the one that was read, unchanged. When
// anything fails on the way the copy is removed and the file stays byte for byte as it was; the
// rewrite records its first failure (failure: the reason and the error code of the call that failed). The program supplies only its line rule, in the loop between
// Begin and Finish:
//
//     Rewrite rewrite;
//     if (BeginRewrite(rewrite, name, MissingFile::Create)) {
//         while (ReadNextLine(rewrite, line, length)) { ...write what replaces the line to rewrite.output... }
//         FinishRewrite(rewrite);
//     }
//
// Two rewrites never interfere, by these programs or any other that locks the same way: each
// holds the lock of the file it reads (and of its directory, where it may read the directory) and
// the lock of its own copy, and a copy left by a run that ended is removed only when its lock is free.
#pragma once

#include "common/allowed.h"
#include "common/copy.h"
#include "common/guard.h"
#include "common/line_file.h"
#include "common/reason.h"
#include "platform/files.h"
#include "platform/names.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The longest line a copy holds whole, less one: the programs' line buffers hold this many bytes,
// and a line that fills one is left as it stands, with its file.
inline constexpr std::size_t lineCapacity = 61440;
// The second read of a file whose times cannot tell a change goes in pieces of this size.
inline constexpr std::size_t checkReadSize = copyPieceSize;

// What a name that denotes no file becomes: an empty file (the stamper) or nothing (the daemon).
enum class MissingFile : bool { Create, Skip };

struct Rewrite {
    LineFile input;
    LineFile output;
    char inputBuffer[copyPieceSize];
    char inputSpare[copyPieceSize];  // the file's piece before the last, for the held-back comparison
    char outputBuffer[copyPieceSize];
    // The pieces the copy reads and writes, at most copyPieceSize: the output is the same whatever
    // their size.
    std::size_t pieceSize = copyPieceSize;
    ResolvedName file;            // the directory held and the file's own name in it
    char tempName[leafCapacity];  // the copy's name in the same directory
    FileInfo copy;                // the copy's identity
    int directoryLock = -1;
    int copyLock = -1;            // a second descriptor of the copy: it holds the copy's lock to the end
    bool copyNamed = false;       // the copy has the temporary name, which is then ours to remove
    bool probe = false;           // a check (CheckRewrite): the steps it leaves out are named once, in rewrite.cpp
    bool checkMadeNoCopy = false; // CheckRewrite: no copy made, the file system has no unnamed files
    bool freshName = false;       // the temporary name is a fresh one: NAME.$$$ holds what the runner may not remove
    bool firstLineRead = false;   // the line that tells a script ("#!") is behind
    // Is the file still the one read: the snapshot taken at open (guard.seen.info: kind Missing
    // when the file is to be made), the lease, and the digest of the first read (input.source.digest)
    // where the file's times cannot tell a change.
    Guard guard;
    // The file's read lease is taken at open and held over the whole rewrite (the stamper), or
    // taken only over the final checks and the exchange (the daemon, whose idle-class worker could
    // keep a writer waiting in its open for as long as the machine is busy).
    bool leaseFromRead = false;
    int copyLeaseError = -1;      // 0 while the copy, at the file's name, is guarded by a lease of its own
    char compareBuffer[copyPieceSize];  // the file's bytes read again: compared with the copy's, or held bytes written
    char checkBuffer[checkReadSize];       // the file's bytes read again by the checks
    bool unchanged = false;       // the copy equalled the file: it was dropped, the file untouched
    RewriteFailure failure;       // set by the first failure only
    // How long BeginRewrite waits for the locks other rewrites hold, all of them together: 0 tries
    // each once.
    std::uint32_t lockWaitMsecs = 0;
    std::uint64_t lockWaitStart = 0;  // when BeginRewrite began to wait (milliseconds of ReadMsecs)
    // The directories the process was confined beneath at its start: a walk that ends in another
    // one leaves the file alone. nullptr: any directory.
    const AllowedDirectories* allowed = nullptr;
};

// The copy's name beside the file of the leaf, in a buffer of leafCapacity: the extension becomes
// "$$$"; a file whose own extension is "$$$" keeps its whole name and gets ".$$$" behind it, so
// that the file is never its own copy. False when the name would not fit.
[[nodiscard]] bool TemporaryName(std::span<char> temp, const char* leaf);

// Prepares the rewrite of the named file, in the order of mervik-rewrite(7): walks the name under
// the link rule (names.h), takes the directory's lock, opens the file and refuses what is not a
// regular file the user may write, takes the file's lock (both locks within lockWaitMsecs), lets
// the guard take its snapshot (guard.h: the lease where it is held from the first read, the times,
// the attributes; an append-only or immutable file is left here), and attaches the copy's streams
// (copy.h), held back against the file's bytes. The copy itself, unnamed and locked, is made at
// the first byte that differs from the file's and given the attributes of the snapshot, which are
// read back, before a byte is written to it: a file whose copy would equal it costs no copy, and
// one whose attributes cannot be kept, or whose directory keeps every name made in it, is left
// then, with its reason. A file made from nothing, and a check, get their copy here. False when the file is to be left alone (failure says why);
// nothing is then held and nothing has changed.
[[nodiscard]] bool BeginRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing);

// Reads the next line of the file; false after the last one. length receives the count of bytes
// read into the line, zero bytes included. A line that the copy could not hold whole (a zero byte
// in it, text behind a Ctrl-Z that begins a line) marks the rewrite as losing text; a failed read
// ends it as a read failure (LeftAlone::ReadFailed with the read's error code), which says nothing
// about the file's text. A line that fills the buffer whole ends the reading at once: the copy
// would cut it, and is thrown away. So does a first line that begins with "#!": a script, which
// CR LF line ends would keep from running.
[[nodiscard]] bool ReadNextLine(Rewrite& rewrite, std::span<char> line, std::size_t& length);
// The same line handed out as its text (ReadLineText): where the file's stream buffer holds the
// line as it stands the text is there, valid until the next read, and the line buffer untouched.
[[nodiscard]] bool ReadNextText(Rewrite& rewrite, std::span<char> line, std::span<const char>& text);

// The line rule's way to say that what it writes would not hold the file's text whole.
void MarkLostText(Rewrite& rewrite);
// The line rule's way to leave the file for a reason of its own (a message it may not write):
// FinishRewrite then removes the copy.
void LeaveFile(Rewrite& rewrite, LeftAlone why);

// Replaces the file by its copy when every step succeeded and the file is unchanged since it was
// opened; otherwise removes the copy and leaves the file as it was. A copy equal to the file byte
// for byte is never made, and the file is left untouched, inode and times (unchanged). True
// when the file holds the copy's bytes: replaced, or unchanged.
bool FinishRewrite(Rewrite& rewrite);

// What a rewrite of the named file would meet, found by its own steps: the name walked, the file
// opened and judged, the copy made unnamed and given the file's owner, group, mode, ACL and
// attributes, then every line read through ReadNextLine into the line buffer (of the program's
// capacity), and all of it dropped unwritten. It keeps no lock and waits for none (the locks of the
// file and its directory are tried once and let go, so that a file another process holds locked is
// found busy; a file open for writing by another process, which refuses the lease, is found so),
// removes no leftover, and makes no copy that could be seen: where the file system has no unnamed files the
// copy is not made (checkMadeNoCopy), since it would have to be made at the temporary name. Whether
// the file system can exchange names, which the rewrite needs to put its copy in place, it asks
// with two empty files of its own at fresh temporary names (NAME.$$$.XXXXXX), exchanged and
// removed at once. The rewrite's first failure; why None when the file would be rewritten.
[[nodiscard]] RewriteFailure CheckRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing,
                                          std::span<char> line);
// The same check with the program's line rule between its two halves, so that the rule's own
// reasons to leave a file (LeaveFile) are found as a rewrite would meet them: BeginCheck, then the
// lines through ReadNextLine (probe is set: the rule writes nothing), then FinishCheck, which
// returns the first failure. BeginCheck is false, with the failure set, where the rewrite would
// not begin.
[[nodiscard]] bool BeginCheck(Rewrite& rewrite, std::span<const char> name, MissingFile missing);
RewriteFailure FinishCheck(Rewrite& rewrite);

// A file that a rewrite left for a lasting cause: what the file itself holds (a line too long,
// text a copy would lose) or what the runner's rights cannot give a copy (EPERM or ENOTSUP when
// giving the owner, group, ACL or an attribute). While the file stays the same (inode, size,
// times), a rewrite would leave it again, and need not read it to say so. Where the file's times
// cannot tell a change (no sub-second part), it is read again all the same.
struct Refusal {
    FileInfo file;
    RewriteFailure failure;
};

// Whether the failure lies in the file or in the runner's rights, and so outlasts its rewrite;
// every other failure (a read or write error, a full disk, a lock held, a file changed meanwhile)
// may be gone by the next try.
[[nodiscard]] bool OutlastsTheRewrite(const RewriteFailure& failure);

// Remembers why the rewrite just ended left its file, where the cause is lasting; forgets
// otherwise.
void RememberRefusal(const Rewrite& rewrite, Refusal& refusal);

// Whether the named file is still the one refused: the name walked and the file described,
// nothing opened. The rewrite's failure is then the one remembered.
[[nodiscard]] bool StillRefused(Rewrite& rewrite, std::span<const char> name, const Refusal& refusal);
