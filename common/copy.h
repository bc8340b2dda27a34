// SPDX-License-Identifier: ISC
// The copy's byte streams: a file's bytes read a piece at a time, with their digest where a second
// read must meet them again; and the bytes of its copy written a piece at a time, held back while
// they equal the file's bytes at the same offsets, their disk writing started ahead of the sync.
// The streams know bytes only: where lines end is the line files' business (line_file.h). Each
// stream keeps its first failure (failed, error) and also reports it to the rewrite's record when
// one is set (a read as ReadFailed, a write as WriteFailed), when nothing is reported there yet.
#pragma once

#include "common/digest.h"
#include "common/reason.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The size of the pieces a rewrite reads and writes: a 100 MB file took 200 000 calls in 1024-byte
// pieces, more than half of its copying time, and 3 200 in these.
inline constexpr std::size_t copyPieceSize = 65536;

// Every this many bytes put out, a stream written ahead starts their disk writing at once.
inline constexpr std::uint64_t writeAheadStep = std::uint64_t{4} << 20;

struct ByteSource {
    int descriptor = -1;
    std::span<char> buffer;      // the caller's room for a piece; empty: one byte a read
    char single = 0;             // the piece of an unbuffered stream
    std::size_t position = 0;    // the next byte of the piece to hand out
    std::size_t count = 0;       // bytes of the piece still to hand out
    // A second room, optional: the pieces are read into the two in turn, so that the piece before
    // the last stays at hand (a line that began in it is compared without reading it again).
    std::span<char> spare;
    std::size_t spareLength = 0;  // bytes of the piece before the last, in the spare room
    bool atEnd = false;          // a read found no more bytes
    bool failed = false;
    int error = 0;               // the errno of the first read that failed
    RewriteFailure* report = nullptr;
    std::uint64_t fetched = 0;   // bytes the system handed over
    // Every byte fetched also goes into the digest, when digesting was set with the digest started.
    bool digesting = false;
    Digest digest;
};

// The room of the stream's piece: the caller's buffer, or the one byte of an unbuffered stream.
[[nodiscard]] std::span<char> PieceRoom(ByteSource& source);
// Fetches the next piece once every byte of the last one is handed out. False at the end of the
// file, on a read failure, or with no descriptor.
[[nodiscard]] bool FetchPiece(ByteSource& source);

// Makes the file a sink writes to, at the moment its first byte must reach the system: the
// descriptor, or -errno with the reason already reported by the opener itself.
using SinkOpener = int (*)(void* context);

struct ByteSink {
    int descriptor = -1;
    // A sink held back may be made without a file (descriptor -1): the opener makes it once the
    // first byte differs, so that a copy equal to the original is never made at all.
    SinkOpener opener = nullptr;
    void* openerContext = nullptr;
    std::span<char> buffer;      // the caller's room for collecting a piece; empty: every write goes out at once
    std::size_t count = 0;       // bytes collected
    bool failed = false;
    int error = 0;               // the errno of the first write that failed
    RewriteFailure* report = nullptr;
    std::uint64_t putOut = 0;    // bytes handed to the system, or held back as equal to the original's
    bool writeAhead = false;
    std::uint64_t writtenAhead = 0;  // bytes whose disk writing has been started
    // Held back against the original (HoldBack): nothing of the stream reaches the system while it
    // equals the original's bytes; at the first byte that differs the equal part is written from
    // the original, then the rest as usual.
    const ByteSource* original = nullptr;
    std::span<char> room;           // the caller's room for the original's bytes read again
    bool differs = false;           // a byte differed: everything from there on is written
    bool originalChanged = false;   // the original no longer held the bytes compared
    // Where the original's times cannot tell a change (its source digests the bytes for a second
    // read), the held bytes written out are checked against the digest of those held.
    bool verifyHeld = false;
    Digest held;                    // the bytes held back, where verifyHeld
};

// Collects the bytes and puts out each full piece; false when a write failed (now or before).
bool PutBytes(ByteSink& sink, std::span<const char> bytes);
// The same for the bytes and the line end behind them (in one copy where the piece has room).
bool PutLine(ByteSink& sink, std::span<const char> bytes, std::span<const char> end);
// Puts out the piece collected so far; false when a write failed (now or before).
bool FlushBytes(ByteSink& sink);
// Marks the sink as failed with the errno (a close that reports the write-out, say).
void SinkFailed(ByteSink& sink, int error);

// Holds the sink back against the original file as it is read through the source (a copy just
// made, or one its opener makes at the first byte that differs; nothing written yet). The bytes are compared with the source's last piece where they lie
// in it, and with the original read again into the room where they do not. At the first byte that
// differs the held part is copied from the original inside the kernel, or, where its times cannot
// tell a change (the source digests) or the file system cannot copy so, read into the room and
// written. Both must outlive the writing.
void HoldBack(ByteSink& sink, const ByteSource& original, std::span<char> room);
// Whether everything put out so far is held back as equal to the original.
[[nodiscard]] bool AllHeld(const ByteSink& sink);
// Writes out the bytes held back, from the original, and ends the holding; originalChanged when
// the original no longer holds the bytes compared. False when a read or a write failed.
bool ReleaseHeld(ByteSink& sink);
