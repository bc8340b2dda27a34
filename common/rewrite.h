// The one way a file is rewritten. The file's complete copy is written beside it under the
// temporary name (extension "$$$"), flushed, synced and closed, and then takes the file's place in
// one atomic rename. When anything fails on the way the copy is removed and the file stays byte for
// byte as it was. The program supplies only its line rule, in the loop between Begin and Finish:
//
//     Rewrite rewrite;
//     if (BeginRewrite(rewrite, name, MissingFile::Create)) {
//         while (ReadNextLine(rewrite, line)) { ...write what replaces the line to rewrite.output... }
//         FinishRewrite(rewrite);
//     }
#pragma once

#include "common/line_file.h"
#include "platform/files.h"

#include <cstddef>
#include <span>

inline constexpr std::size_t streamBufferSize = 1024;
inline constexpr std::size_t pathCapacity = 4096;

// What a name that denotes no file becomes: an empty file (the stamper) or nothing (the daemon).
enum class MissingFile : bool { Create, Skip };

struct Rewrite {
    LineFile input;
    LineFile output;
    char inputBuffer[streamBufferSize];
    char outputBuffer[streamBufferSize];
    char fileName[pathCapacity];  // the file itself, a symbolic link resolved to the file it names
    char tempName[pathCapacity];
    FileInfo original;            // kind Missing when the file is to be made
    int directoryLock = -1;
    bool copyMade = false;        // the temporary file exists and is ours to remove
    bool lostText = false;        // the copy would not hold the file's text whole
};

// Prepares the rewrite of the named file: resolves a symbolic link, waits for any other rewrite in
// the same directory, refuses what is not a regular file the user may write, removes a leftover
// temporary file and creates the new one exclusively. False when the file is to be left alone;
// nothing is then held and nothing has changed.
[[nodiscard]] bool BeginRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing);

// Reads the next line of the file; false after the last one. A line that the copy could not hold
// whole (a zero byte in it, text behind a Ctrl-Z that begins a line) or a failed read marks the
// rewrite as losing text.
[[nodiscard]] bool ReadNextLine(Rewrite& rewrite, std::span<char> line);

// The line rule's way to say that what it writes would not hold the file's text whole.
void MarkLostText(Rewrite& rewrite);

// Replaces the file by its copy when every step succeeded; otherwise removes the copy and leaves
// the file as it was. True when the file was replaced.
bool FinishRewrite(Rewrite& rewrite);
