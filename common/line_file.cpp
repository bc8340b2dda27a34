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

// The first failure of a system read or write is the one kept: what follows it is its consequence.
void Failed(LineFile& file, int error) {
    if (!file.failed) file.error = error;
    file.failed = true;
    if (file.report != nullptr && file.report->why == LeftAlone::None) {
        file.report->why = file.access == FileAccess::Read ? LeftAlone::ReadFailed : LeftAlone::WriteFailed;
        file.report->error = error;
    }
}

void Attach(LineFile& file, int descriptor, FileAccess access) {
    file = LineFile{};
    file.access = access;
    if (descriptor >= 0 && descriptor < InvalidHandle) {
        file.handle = static_cast<FileHandle>(descriptor);
    } else if (descriptor >= 0) {
        SysClose(descriptor);
    }
}

bool IsOpen(const LineFile& file) {
    return file.handle != InvalidHandle;
}

std::span<char> Transfer(LineFile& file) {
    return file.stream.empty() ? std::span<char>(&file.single, 1) : file.stream;
}

// Refills the read buffer. False at the end of the file or on a read failure.
bool Fetch(LineFile& file) {
    if (file.atEnd || file.failed || !IsOpen(file)) return false;
    long got = SysRead(file.handle, Transfer(file));
    if (got < 0) {
        Failed(file, static_cast<int>(-got));
        return false;
    }
    if (got == 0) {
        file.atEnd = true;
        return false;
    }
    file.position = 0;
    file.count = static_cast<std::size_t>(got);
    file.fetched += file.count;
    if (file.digesting) DigestAdd(file.digest, Transfer(file).first(file.count));
    return true;
}

// Offset of the first LF, CR or Ctrl-Z among the length bytes, or length. The library's memchr
// takes many bytes a step; a scan of our own, eight bytes at a time for any byte below the blank,
// read 16 MB of ordinary lines no faster (BM_ReadLineTypicalText 25 to 34 ms against 27 ms), since
// most of the time goes to the 1024-byte reads.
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

// Whether the bytes equal the reference's at the offset where they would be written.
bool EqualsReference(LineFile& file, std::span<const char> data) {
    std::uint64_t at = file.putOut;
    while (!data.empty()) {
        std::span<char> room = file.referenceBuffer.first(std::min(file.referenceBuffer.size(), data.size()));
        long got = SysReadAt(file.reference, at, room);
        if (got <= 0) return false;
        const auto length = static_cast<std::size_t>(got);
        if (std::memcmp(room.data(), data.data(), length) != 0) return false;
        data = data.subspan(length);
        at += length;
    }
    return true;
}

// The bytes held back are written from the reference, whose bytes must still be those compared.
void WriteHeldBytes(LineFile& file) {
    file.differs = true;
    Digest again;
    DigestStart(again);
    while (again.length < file.putOut) {
        const std::uint64_t left = file.putOut - again.length;
        std::span<char> room = file.referenceBuffer.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(file.referenceBuffer.size(), left)));
        long got = SysReadAt(file.reference, again.length, room);
        if (got < 0) {
            Failed(file, static_cast<int>(-got));
            return;
        }
        if (got == 0) break;
        std::span<const char> bytes = room.first(static_cast<std::size_t>(got));
        DigestAdd(again, bytes);
        if (int error = SysWriteAll(file.handle, bytes); error != 0) {
            Failed(file, error);
            return;
        }
    }
    if (again.length != file.held.length || DigestValue(again) != DigestValue(file.held)) file.referenceChanged = true;
}

void PutOut(LineFile& file, std::span<const char> data) {
    if (file.reference >= 0 && !file.differs) {
        if (EqualsReference(file, data)) {
            DigestAdd(file.held, data);
            file.putOut += data.size();
            return;
        }
        WriteHeldBytes(file);
        if (file.failed) {
            Record(shortWriteResult);
            return;
        }
    }
    int error = SysWriteAll(file.handle, data);
    if (error != 0) {
        Failed(file, error);
        Record(shortWriteResult);
        return;
    }
    file.putOut += data.size();
    if (file.writeAhead && file.putOut - file.writtenAhead >= writeAheadStep) {
        // Only a head start for the sync, which reports any failure of the disk writing itself.
        SysStartWriteback(file.handle, file.writtenAhead, file.putOut - file.writtenAhead);
        file.writtenAhead = file.putOut;
    }
}

void Write(LineFile& file, std::span<const char> data) {
    IoResult = 0;
    if (!IsOpen(file) || file.access != FileAccess::Write) {
        if (!IsOpen(file)) Failed(file, EBADF);
        Record(shortWriteResult);
        return;
    }
    if (file.stream.empty()) {
        PutOut(file, data);
        return;
    }
    while (!data.empty()) {
        std::size_t room = file.stream.size() - file.count;
        std::size_t part = std::min(room, data.size());
        std::memcpy(file.stream.data() + file.count, data.data(), part);
        file.count += part;
        data = data.subspan(part);
        if (file.count == file.stream.size()) {
            file.count = 0;
            PutOut(file, file.stream);
        }
    }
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
    if (!IsOpen(file) || !file.stream.empty()) {
        Record(unusableHandleResult);
        return;
    }
    if (buffer.size() < minStreamBuffer || buffer.size() > maxStreamBuffer) {
        Record(badBufferResult);
        return;
    }
    file.stream = buffer;
    file.position = 0;
    file.count = 0;
}

bool ReadLine(LineFile& file, std::span<char> line) {
    IoResult = 0;
    file.stoppedAtCtrlZ = false;
    file.heldZero = false;
    if (!IsOpen(file) || file.access != FileAccess::Read) return EndLine(file, line, 0, true);
    std::size_t stored = 0;
    for (;;) {
        if (stored == line.size()) return EndLine(file, line, stored, false);
        if (file.count == 0 && !Fetch(file)) return EndLine(file, line, stored, stored == 0);
        // Scan no further than the bytes that could still be stored: once the line is full, the
        // rest (its line end included) belongs to the next call.
        std::size_t scan = std::min(file.count, line.size() - stored);
        const char* start = Transfer(file).data() + file.position;
        std::size_t piece = CopyPiece(start, scan, line.data() + stored, file.heldZero);
        stored += piece;
        if (piece == scan) {
            file.position += piece;
            file.count -= piece;
            continue;
        }
        // The byte that ended the piece is consumed; a CR is dropped and the line goes on.
        char stop = start[piece];
        file.position += piece + 1;
        file.count -= piece + 1;
        if (stop == carriageReturn) {
            // The usual CR LF: the LF behind the CR ends the line at once.
            if (file.count == 0 || start[piece + 1] != lineFeed) continue;
            ++file.position;
            --file.count;
            return EndLine(file, line, stored, false);
        }
        if (stop == lineFeed) return EndLine(file, line, stored, false);
        file.stoppedAtCtrlZ = true;
        return EndLine(file, line, stored, stored == 0);
    }
}

bool MoreToRead(LineFile& file) {
    return file.count > 0 || Fetch(file);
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

void SetReference(LineFile& file, int reference, std::span<char> buffer) {
    file.reference = reference;
    file.referenceBuffer = buffer;
    file.differs = buffer.empty();
    file.referenceChanged = false;
    DigestStart(file.held);
}

void ReleaseHeld(LineFile& file) {
    IoResult = 0;
    if (file.reference < 0 || file.differs) return;
    WriteHeldBytes(file);
    if (file.failed) Record(shortWriteResult);
}

void Flush(LineFile& file) {
    IoResult = 0;
    if (!IsOpen(file)) {
        Record(unusableHandleResult);
        return;
    }
    if (file.access != FileAccess::Write || file.count == 0) return;
    std::size_t pending = file.count;
    file.count = 0;
    PutOut(file, file.stream.first(pending));
}

void Close(LineFile& file) {
    Flush(file);
    std::uint16_t result = IoResult;
    if (IsOpen(file)) {
        int error = SysClose(file.handle);
        if (result == 0 && error != 0) result = ErrorCode(error);
        // A written file's close reports the write-out that failed there.
        if (error != 0 && file.access == FileAccess::Write) Failed(file, error);
    }
    bool failed = file.failed;
    int failure = file.error;
    file = LineFile{};
    file.failed = failed;
    file.error = failure;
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
