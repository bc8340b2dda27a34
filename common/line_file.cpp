// SPDX-License-Identifier: ISC
#include "common/line_file.h"

#include "common/text.h"
#include "platform/files.h"
#include "platform/names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

constinit thread_local std::uint16_t IoResult = 0;
constinit thread_local bool EndOfFile = false;

namespace {

constexpr char ctrlZ = 0x1A;
constexpr char lineFeed = 0x0A;
constexpr char carriageReturn = 0x0D;
constexpr std::uint16_t unusableHandleResult = 6;  // the handle names no open line file
constexpr std::uint16_t badBufferResult = 22;      // a stream buffer of a size out of range

void Record(std::uint16_t result) {
    IoResult = result;
}

std::uint16_t ErrorCode(int error) {
    if (error <= 0 || error > 65535) return EIO;
    return static_cast<std::uint16_t>(error);
}

void Attach(LineFile& file, int descriptor, FileAccess access) {
    file = LineFile{};
    file.access = access;
    if (descriptor >= 0 && descriptor < InvalidHandle) {
        file.handle = static_cast<FileHandle>(descriptor);
        if (access == FileAccess::Read) {
            file.source.descriptor = descriptor;
        } else {
            file.sink.descriptor = descriptor;
        }
    } else if (descriptor >= 0) {
        SysClose(descriptor);
    }
}

bool IsOpen(const LineFile& file) {
    return file.handle != InvalidHandle;
}

// Refills the read buffer. False at the end of the file or on a read failure.
bool Fetch(LineFile& file) {
    return IsOpen(file) && FetchPiece(file.source);
}

// Offset of the first LF, CR or Ctrl-Z among the length bytes, or length. The library's memchr
// takes many bytes a step; a scan of our own, eight bytes at a time for any byte below the blank,
// read 16 MB of ordinary lines no faster (BM_ReadLineTypicalText 25 to 34 ms against 27 ms), since
// most of the time went to the reads (measured in 1024-byte pieces).
std::size_t PieceLength(const char* source, std::size_t length) {
    for (char stop : {lineFeed, carriageReturn, ctrlZ}) {
        const void* found = std::memchr(source, stop, length);
        if (found != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(found) - source);
    }
    return length;
}

// Copies the bytes before the first LF, CR or Ctrl-Z of the source to the destination and returns
// their number (length when there is none); notes whether a zero byte was among them.
std::size_t CopyPiece(const char* source, std::size_t length, char* destination, bool& zero) {
    std::size_t piece = PieceLength(source, length);
    std::memcpy(destination, source, piece);
    zero |= std::memchr(source, '\0', piece) != nullptr;
    return piece;
}

bool EndLine(LineFile& file, std::span<char> line, std::size_t stored, bool endOfFile) {
    if (stored < line.size()) line[stored] = '\0';
    file.lineLength = stored;
    EndOfFile = endOfFile;
    return !endOfFile;
}

void Write(LineFile& file, std::span<const char> data) {
    IoResult = 0;
    if (!IsOpen(file) || file.access != FileAccess::Write) {
        if (!IsOpen(file)) SinkFailed(file.sink, EBADF);
        Record(shortWriteResult);
        return;
    }
    if (!PutBytes(file.sink, data)) Record(shortWriteResult);
}

}  // namespace

void OpenRead(LineFile& file, std::span<const char> name) {
    char terminated[pathCapacity];
    if (!CopyName(terminated, name)) {
        Attach(file, -1, FileAccess::Read);
        Record(ENAMETOOLONG);
        return;
    }
    int descriptor = SysOpenRead(terminated);
    Attach(file, descriptor, FileAccess::Read);
    if (descriptor >= InvalidHandle) descriptor = -EMFILE;
    Record(descriptor < 0 ? ErrorCode(-descriptor) : 0);
}

void AdoptDescriptor(LineFile& file, int descriptor, FileAccess access) {
    Attach(file, descriptor, access);
    IoResult = IsOpen(file) ? 0 : unusableHandleResult;
}

void AssignBuffer(LineFile& file, std::span<char> buffer) {
    IoResult = 0;
    std::span<char>& stream = file.access == FileAccess::Read ? file.source.buffer : file.sink.buffer;
    if (!IsOpen(file) || !stream.empty()) {
        Record(unusableHandleResult);
        return;
    }
    if (buffer.size() < minStreamBuffer || buffer.size() > maxStreamBuffer) {
        Record(badBufferResult);
        return;
    }
    stream = buffer;
    file.source.position = 0;
    file.source.count = 0;
    file.sink.count = 0;
}

bool ReadLine(LineFile& file, std::span<char> line) {
    IoResult = 0;
    file.stoppedAtCtrlZ = false;
    file.heldZero = false;
    if (!IsOpen(file) || file.access != FileAccess::Read) return EndLine(file, line, 0, true);
    ByteSource& source = file.source;
    std::size_t stored = 0;
    for (;;) {
        if (stored == line.size()) return EndLine(file, line, stored, false);
        if (source.count == 0 && !Fetch(file)) return EndLine(file, line, stored, stored == 0);
        // Scan no further than the bytes that could still be stored: once the line is full, the
        // rest (its line end included) belongs to the next call.
        std::size_t scan = std::min(source.count, line.size() - stored);
        const char* start = PieceRoom(source).data() + source.position;
        std::size_t piece = CopyPiece(start, scan, line.data() + stored, file.heldZero);
        stored += piece;
        if (piece == scan) {
            source.position += piece;
            source.count -= piece;
            continue;
        }
        // The byte that ended the piece is consumed; a CR is dropped and the line goes on.
        char stop = start[piece];
        source.position += piece + 1;
        source.count -= piece + 1;
        if (stop == carriageReturn) {
            // The usual CR LF: the LF behind the CR ends the line at once.
            if (source.count == 0 || start[piece + 1] != lineFeed) continue;
            ++source.position;
            --source.count;
            return EndLine(file, line, stored, false);
        }
        if (stop == lineFeed) return EndLine(file, line, stored, false);
        file.stoppedAtCtrlZ = true;
        return EndLine(file, line, stored, stored == 0);
    }
}

bool MoreToRead(LineFile& file) {
    return file.source.count > 0 || Fetch(file);
}

void WriteText(LineFile& file, std::span<const char> text) {
    Write(file, text.first(TextLength(text)));
}

void WriteBytes(LineFile& file, std::span<const char> bytes) {
    Write(file, bytes);
}

void WriteLineEnd(LineFile& file) {
    static constexpr char lineEnd[] = {carriageReturn, lineFeed};
    Write(file, lineEnd);
}

void Flush(LineFile& file) {
    IoResult = 0;
    if (!IsOpen(file)) {
        Record(unusableHandleResult);
        return;
    }
    if (file.access != FileAccess::Write || file.sink.count == 0) return;
    if (!FlushBytes(file.sink)) Record(shortWriteResult);
}

void Close(LineFile& file) {
    Flush(file);
    std::uint16_t result = IoResult;
    if (IsOpen(file)) {
        int error = SysClose(file.handle);
        if (result == 0 && error != 0) result = ErrorCode(error);
        // A written file's close reports the write-out that failed there.
        if (error != 0 && file.access == FileAccess::Write) SinkFailed(file.sink, error);
    }
    // What failed stays known after the close.
    const LineFile closed = file;
    file = LineFile{};
    file.source.failed = closed.source.failed;
    file.source.error = closed.source.error;
    file.sink.failed = closed.sink.failed;
    file.sink.error = closed.sink.error;
    Record(result);
}

int DescriptorOf(const LineFile& file) {
    return IsOpen(file) ? file.handle : -1;
}

bool FileExists(std::span<const char> name) {
    IoResult = 0;
    char terminated[pathCapacity];
    FileInfo info;
    return CopyName(terminated, name) && SysStat(terminated, info) == 0;
}
