// SPDX-License-Identifier: ISC
#include "common/line_file.h"

#include "common/text.h"
#include "platform/files.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace {

constexpr char ctrlZ = 0x1A;
constexpr char lineFeed = 0x0A;
constexpr char carriageReturn = 0x0D;
constexpr char lineEnd[] = {carriageReturn, lineFeed};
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
    return file.handle != InvalidHandle || file.deferred;
}

// Refills the read buffer. False at the end of the file or on a read failure.
bool Fetch(LineFile& file) {
    return IsOpen(file) && FetchPiece(file.source);
}

// Offset of the first LF, CR or Ctrl-Z among the length bytes, or length.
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

// Offset of the first byte below the blank among the length bytes (an LF, a CR, a Ctrl-Z and a
// zero byte are among them; ordinary text holds none of them but tabs), or length. Sixteen bytes
// a step, compared at once as a vector of the compiler's (on a processor without vectors it does
// the same byte by byte): one pass finds the line's end and shows that no byte before it needs a
// closer look, where a search for the LF alone would leave them to be looked at again.
using ByteVector = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t vectorBytes = sizeof(ByteVector);

std::size_t FirstControlByte(const char* bytes, std::size_t length) {
    std::size_t at = 0;
    for (; at + vectorBytes <= length; at += vectorBytes) {
        ByteVector piece;
        std::memcpy(&piece, bytes + at, vectorBytes);
        const auto below = piece < 0x20;  // all ones in each byte below the blank
        std::uint64_t halves[2];
        static_assert(sizeof below == sizeof halves);
        std::memcpy(halves, &below, sizeof halves);
        for (std::uint64_t half : halves) {
            if (half != 0) {
                const int before = std::endian::native == std::endian::big ? std::countl_zero(half) : std::countr_zero(half);
                return at + static_cast<std::size_t>(before) / 8;
            }
            at += sizeof half;
        }
        at -= vectorBytes;
    }
    while (at < length && static_cast<unsigned char>(bytes[at]) >= 0x20) ++at;
    return at;
}

// The usual line, whole in the piece: it ends at an LF, or a CR LF, within the bytes the line
// buffer could hold and holds no other CR, no Ctrl-Z and no zero byte, so that its text is the
// piece's bytes before its line end as they stand. The text is handed out where it lies and the
// line end consumed; false, with nothing consumed, for any other line.
bool UsualLineInPiece(ByteSource& source, std::size_t capacity, std::span<const char>& text) {
    const char* start = PieceRoom(source).data() + source.position;
    const std::size_t limit = std::min(source.count, capacity);
    std::size_t at = 0;
    std::size_t end = 0;  // the length of the line end
    for (;; ++at) {
        at += FirstControlByte(start + at, limit - at);
        if (at == limit) return false;  // no line end within reach
        const char stop = start[at];
        if (stop == lineFeed) {
            end = 1;
            break;
        }
        if (stop == carriageReturn && at + 1 < limit && start[at + 1] == lineFeed) {
            end = 2;
            break;
        }
        if (stop == carriageReturn || stop == ctrlZ || stop == '\0') return false;
        // A tab, or another byte below the blank that is text like any other.
    }
    text = std::span<const char>(start, at);
    source.position += at + end;
    source.count -= at + end;
    return true;
}

bool EndLine(LineFile& file, std::span<char> line, std::span<const char>& text, std::size_t stored, bool endOfFile) {
    if (stored < line.size()) line[stored] = '\0';
    file.lineLength = stored;
    text = line.first(stored);
    return !endOfFile;
}

void Write(LineFile& file, std::span<const char> data) {
    if (!IsOpen(file) || file.access != FileAccess::Write) {
        SinkFailed(file.sink, EBADF);
        return;
    }
    static_cast<void>(PutBytes(file.sink, data));  // a failure stays in the sink
}

}  // namespace

void AdoptDescriptor(LineFile& file, int descriptor, FileAccess access) {
    Attach(file, descriptor, access);
}

void AdoptDeferred(LineFile& file, SinkOpener opener, void* context) {
    file = LineFile{};
    file.access = FileAccess::Write;
    file.deferred = true;
    file.sink.opener = opener;
    file.sink.openerContext = context;
}

bool AssignBuffer(LineFile& file, std::span<char> buffer) {
    std::span<char>& stream = file.access == FileAccess::Read ? file.source.buffer : file.sink.buffer;
    if (!IsOpen(file) || !stream.empty()) return false;
    if (buffer.size() < minStreamBuffer || buffer.size() > maxStreamBuffer) return false;
    stream = buffer;
    file.source.position = 0;
    file.source.count = 0;
    file.sink.count = 0;
    return true;
}

bool ReadLineText(LineFile& file, std::span<char> line, std::span<const char>& text) {
    file.stoppedAtCtrlZ = false;
    file.heldZero = false;
    if (!IsOpen(file) || file.access != FileAccess::Read) return EndLine(file, line, text, 0, true);
    ByteSource& source = file.source;
    if (!line.empty() && (source.count > 0 || Fetch(file)) && UsualLineInPiece(source, line.size(), text)) {
        file.lineLength = text.size();
        return true;
    }
    std::size_t stored = 0;
    for (;;) {
        if (stored == line.size()) return EndLine(file, line, text, stored, false);
        if (source.count == 0 && !Fetch(file)) return EndLine(file, line, text, stored, stored == 0);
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
            return EndLine(file, line, text, stored, false);
        }
        if (stop == lineFeed) return EndLine(file, line, text, stored, false);
        file.stoppedAtCtrlZ = true;
        return EndLine(file, line, text, stored, stored == 0);
    }
}

bool ReadLine(LineFile& file, std::span<char> line) {
    std::span<const char> text;
    const bool more = ReadLineText(file, line, text);
    if (text.data() != line.data()) {
        std::memcpy(line.data(), text.data(), text.size());
        if (text.size() < line.size()) line[text.size()] = '\0';
    }
    return more;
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
    Write(file, lineEnd);
}

void WriteLine(LineFile& file, std::span<const char> bytes) {
    if (!IsOpen(file) || file.access != FileAccess::Write) {
        SinkFailed(file.sink, EBADF);
        return;
    }
    static_cast<void>(PutLine(file.sink, bytes, lineEnd));  // a failure stays in the sink
}

bool Flush(LineFile& file) {
    if (!IsOpen(file)) return false;
    if (file.access != FileAccess::Write) return true;
    return FlushBytes(file.sink);
}

bool Close(LineFile& file) {
    bool closed = Flush(file);
    if (DescriptorOf(file) >= 0) {
        int error = SysClose(DescriptorOf(file));
        closed = closed && error == 0;
        // A written file's close reports the write-out that failed there.
        if (error != 0 && file.access == FileAccess::Write) SinkFailed(file.sink, error);
    }
    // What failed stays known after the close.
    const LineFile before = file;
    file = LineFile{};
    file.source.failed = before.source.failed;
    file.source.error = before.source.error;
    file.sink.failed = before.sink.failed;
    file.sink.error = before.sink.error;
    return closed;
}

int DescriptorOf(const LineFile& file) {
    if (file.deferred) return file.sink.descriptor;
    return file.handle != InvalidHandle ? file.handle : -1;
}
