// SPDX-License-Identifier: ISC
// Line files: text files read one line at a time, or written one text and one line end at a time,
// through a stream buffer the caller owns. Lines end at LF; CR is dropped on reading;
// written lines end with CR LF. Operations never raise: each records its outcome in IoResult.
#pragma once

#include "common/copy.h"

#include <cstddef>
#include <cstdint>
#include <span>

using FileHandle = std::uint16_t;
inline constexpr FileHandle InvalidHandle = 65535;

// IoResult of a write that could not put out all its bytes.
inline constexpr std::uint16_t shortWriteResult = 240;

enum class FileAccess : std::uint8_t { Read, Write };

// A line file reads or writes its bytes through the byte stream of its access (copy.h), over the
// stream buffer the caller attached.
struct LineFile {
    FileHandle handle = InvalidHandle;
    FileAccess access = FileAccess::Read;
    ByteSource source;  // reading
    ByteSink sink;      // writing
    bool stoppedAtCtrlZ = false;  // the last ReadLine ended at a Ctrl-Z
    std::size_t lineLength = 0;   // bytes the last ReadLine stored, zero bytes included
    bool heldZero = false;        // the last ReadLine stored a zero byte: its text is shorter than lineLength
};

// Result of the calling thread's most recent file operation; 0 = success.
extern thread_local constinit std::uint16_t IoResult;
// Set by every ReadLine: true when the call stored nothing and met the end of the file, a Ctrl-Z
// or a read failure.
extern thread_local constinit bool EndOfFile;

inline constexpr std::size_t minStreamBuffer = 2;
inline constexpr std::size_t maxStreamBuffer = copyPieceSize;

// Opens an existing file for reading. A failed open leaves the handle InvalidHandle and IoResult
// the system's error code.
void OpenRead(LineFile& file, std::span<const char> name);
// Takes over a descriptor opened by the caller: the safe rewrite creates the files it writes.
void AdoptDescriptor(LineFile& file, int descriptor, FileAccess access);

// Attaches the caller's stream buffer (2 to 65536 bytes). A file that is not open, a size out of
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

// Writes out what the stream buffer holds. IoResult non-zero when that fails.
void Flush(LineFile& file);

// Writes out the stream buffer, detaches it and closes the file; IoResult non-zero when the
// write-out or the close fails, or for a file that is not open.
void Close(LineFile& file);

// The descriptor beneath an open line file, for the calls the line file does not make itself.
int DescriptorOf(const LineFile& file);

// True for an existing file or directory.
bool FileExists(std::span<const char> name);
