// SPDX-License-Identifier: ISC
// Line files: text files read one line at a time, or written one text and one line end at a time,
// through a stream buffer the caller owns. Lines end at LF; CR is dropped on reading;
// written lines end with CR LF. Operations never raise: each records its outcome in IoResult.
#pragma once

#include "common/digest.h"
#include "common/reason.h"

#include <cstddef>
#include <cstdint>
#include <span>

using FileHandle = std::uint16_t;
inline constexpr FileHandle InvalidHandle = 65535;

// IoResult of a write that could not put out all its bytes.
inline constexpr std::uint16_t shortWriteResult = 240;

enum class FileAccess : std::uint8_t { Read, Write };

struct LineFile {
    FileHandle handle = InvalidHandle;
    FileAccess access = FileAccess::Read;
    std::span<char> stream;     // the attached stream buffer; empty while unbuffered
    std::size_t position = 0;   // reading: next byte of the stream buffer to hand out
    std::size_t count = 0;      // reading: bytes still in the buffer; writing: bytes collected
    bool atEnd = false;         // the end of the file itself has been met
    bool failed = false;        // a system read or write failed: what was read or written is incomplete
    int error = 0;              // the error code (errno) of the first system read or write that failed
    // Where the file also reports that first failure, when nothing is reported there yet: a read
    // as ReadFailed, a write, write-out or close as WriteFailed. None when not set.
    RewriteFailure* report = nullptr;
    bool stoppedAtCtrlZ = false;  // the last ReadLine ended at a Ctrl-Z
    std::size_t lineLength = 0;   // bytes the last ReadLine stored, zero bytes included
    bool heldZero = false;        // the last ReadLine stored a zero byte: its text is shorter than lineLength
    char single = 0;            // the one-byte transfer of an unbuffered file
    // Writing a file that will be synced: every writeAheadStep bytes put out, their disk writing
    // is started at once, so the sync at the end finds most of the data already on its way.
    bool writeAhead = false;
    std::uint64_t fetched = 0;       // reading: bytes the system handed over
    // Reading: every byte handed over also goes into the digest (a rewrite's check that a second
    // read meets the same bytes), when digesting was set with the digest started.
    bool digesting = false;
    Digest digest;
    // Writing against a reference file (SetReference): the bytes written are held back, none of
    // them handed to the system, while they equal the reference's bytes at the same offsets; at the
    // first byte that differs the equal part is written from the reference, then the rest as usual.
    int reference = -1;
    std::span<char> referenceBuffer;  // the caller's room for the reference's bytes
    bool differs = false;             // a byte differed: everything from there on is written
    bool referenceChanged = false;    // the reference no longer held the bytes compared
    Digest held;                      // the bytes held back
    std::uint64_t putOut = 0;        // bytes handed to the system
    std::uint64_t writtenAhead = 0;  // bytes whose disk writing has been started
};

inline constexpr std::uint64_t writeAheadStep = std::uint64_t{4} << 20;

// Result of the calling thread's most recent file operation; 0 = success.
extern thread_local constinit std::uint16_t IoResult;
// Set by every ReadLine: true when the call stored nothing and met the end of the file, a Ctrl-Z
// or a read failure.
extern thread_local constinit bool EndOfFile;

inline constexpr std::size_t minStreamBuffer = 2;
inline constexpr std::size_t maxStreamBuffer = 32768;

// Opens an existing file for reading. A failed open leaves the handle InvalidHandle and IoResult
// the system's error code.
void OpenRead(LineFile& file, std::span<const char> name);
// Takes over a descriptor opened by the caller: the safe rewrite creates the files it writes.
void AdoptDescriptor(LineFile& file, int descriptor, FileAccess access);

// Attaches the caller's stream buffer (2 to 32768 bytes). A file that is not open, a size out of
// range or a file that already has a buffer: IoResult non-zero, the file unchanged.
void AssignBuffer(LineFile& file, std::span<char> buffer);

// Reads the next line into the buffer and sets EndOfFile; returns !EndOfFile. A line longer than the
// buffer comes back in pieces of the buffer's size, the first ones without terminator.
bool ReadLine(LineFile& file, std::span<char> line);

// Whether any byte is left to read (used after a Ctrl-Z to see whether text follows it).
bool MoreToRead(LineFile& file);

// Write the text (to its terminator or its capacity) / the line end CR LF. IoResult 240 when not
// every byte could be written.
void WriteText(LineFile& file, std::span<const char> text);
void WriteLineEnd(LineFile& file);
// Writes every byte of the span, zero bytes included: for a text whose length is already known.
void WriteBytes(LineFile& file, std::span<const char> bytes);

// Writes the file against the open reference file from here on (a file just created, nothing
// written yet): bytes equal to the reference's are held back. The buffer is the room in which
// the reference's bytes are compared; it must outlive the writing.
void SetReference(LineFile& file, int reference, std::span<char> buffer);
// Writes out the bytes held back as equal to the reference, from the reference, and ends the
// holding; referenceChanged when the reference's bytes are no longer the ones compared.
void ReleaseHeld(LineFile& file);

// Writes out what the stream buffer holds. IoResult non-zero when that fails.
void Flush(LineFile& file);

// Writes out the stream buffer, detaches it and closes the file; IoResult non-zero when the
// write-out or the close fails, or for a file that is not open.
void Close(LineFile& file);

// The descriptor beneath an open line file, for the calls the line file does not make itself.
int DescriptorOf(const LineFile& file);

// True for an existing file or directory.
bool FileExists(std::span<const char> name);
