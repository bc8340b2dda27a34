// SPDX-License-Identifier: ISC
// Line files: text files read one line at a time, or written one text and one line end at a time,
// through a stream buffer the caller owns. Lines end at LF; CR is dropped on reading; written
// lines end with CR LF; a Ctrl-Z ends the text. Nothing raises: a failed read or write is kept in
// the file's byte stream (source.failed, sink.failed, with the errno) and reported to the record
// the stream is given (copy.h).
#pragma once

#include "common/copy.h"

#include <cstddef>
#include <cstdint>
#include <span>

using FileHandle = std::uint16_t;
inline constexpr FileHandle InvalidHandle = 65535;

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
    bool deferred = false;        // open for writing, its file made by the sink's opener (AdoptDeferred)
};

inline constexpr std::size_t minStreamBuffer = 2;
inline constexpr std::size_t maxStreamBuffer = copyPieceSize;

// Takes over a descriptor opened by the caller (the rewrite opens and creates the files itself);
// a descriptor beyond the handles' range is closed and the file left unopened.
void AdoptDescriptor(LineFile& file, int descriptor, FileAccess access);

// Opens the line file for writing before its file exists: the sink's opener (copy.h) makes it
// when the first byte must reach the system. DescriptorOf is -1 until then; Close closes the file
// the opener made, if it made one.
void AdoptDeferred(LineFile& file, SinkOpener opener, void* context);

// Attaches the caller's stream buffer (2 to 65536 bytes). False, the file unchanged, for a file
// that is not open, a size out of range or a file that already has a buffer.
bool AssignBuffer(LineFile& file, std::span<char> buffer);

// Reads the next line into the buffer. False when the call stored nothing and met the end of the
// file, a Ctrl-Z or a read failure. A line longer than the buffer comes back in pieces of the
// buffer's size, the first ones without terminator.
bool ReadLine(LineFile& file, std::span<char> line);
// The same line, handed out as its text: a line that lies whole in the stream buffer, ends at an
// LF or a CR LF and holds no other CR, no Ctrl-Z and no zero byte is left there (the text is valid
// until the next read of the file, the line buffer untouched); any other is read into the line
// buffer, as ReadLine reads it, and the text is that.
bool ReadLineText(LineFile& file, std::span<char> line, std::span<const char>& text);

// Whether any byte is left to read (used after a Ctrl-Z to see whether text follows it).
bool MoreToRead(LineFile& file);

// Write the text (to its terminator or its capacity) / the line end CR LF. A write that fails,
// or one to a file not open for writing, marks the sink as failed.
void WriteText(LineFile& file, std::span<const char> text);
void WriteLineEnd(LineFile& file);
// Writes every byte of the span, then the line end CR LF.
void WriteLine(LineFile& file, std::span<const char> bytes);
// Writes every byte of the span, zero bytes included: for a text whose length is already known.
void WriteBytes(LineFile& file, std::span<const char> bytes);

// Writes out what the stream buffer holds. False when a write failed, now or before.
bool Flush(LineFile& file);

// Writes out the stream buffer, detaches it and closes the file. False when a write, the write-out
// or the close failed, or for a file that is not open; what failed stays in the closed file's
// streams.
bool Close(LineFile& file);

// The descriptor beneath an open line file, for the calls the line file does not make itself.
int DescriptorOf(const LineFile& file);
