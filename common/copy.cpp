// SPDX-License-Identifier: ISC
#include "common/copy.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The first failure is the one kept: what follows it is its consequence.
void Report(RewriteFailure* report, LeftAlone why, int error) {
    if (report != nullptr && report->why == LeftAlone::None) *report = RewriteFailure{why, error};
}

void SourceFailed(ByteSource& source, int error) {
    if (!source.failed) source.error = error;
    source.failed = true;
    Report(source.report, LeftAlone::ReadFailed, error);
}

// The bytes of the source's last piece, and the offset in the file of its first byte.
std::span<const char> LastPiece(const ByteSource& source, std::uint64_t& start) {
    const std::size_t length = source.position + source.count;
    start = source.fetched - length;
    return source.buffer.empty() ? std::span<const char>(&source.single, length) : source.buffer.first(length);
}

// Whether the bytes equal the original's at the offset where they would be written: compared with
// the original's last piece where they lie in it (the usual case, since a line is written just after
// it is read), with the original read again where they do not.
bool EqualsOriginal(ByteSink& sink, std::span<const char> data) {
    const ByteSource& original = *sink.original;
    std::uint64_t at = sink.putOut;
    while (!data.empty()) {
        std::uint64_t start = 0;
        std::span<const char> piece = LastPiece(original, start);
        std::span<const char> theirs;
        if (at >= start && at < start + piece.size()) {
            const auto offset = static_cast<std::size_t>(at - start);
            theirs = piece.subspan(offset, std::min(piece.size() - offset, data.size()));
        } else {
            std::span<char> room = sink.room.first(std::min(sink.room.size(), data.size()));
            long got = SysReadAt(original.descriptor, at, room);
            if (got <= 0) return false;
            theirs = room.first(static_cast<std::size_t>(got));
        }
        if (std::memcmp(theirs.data(), data.data(), theirs.size()) != 0) return false;
        data = data.subspan(theirs.size());
        at += theirs.size();
    }
    return true;
}

// Hands the bytes to the system, starting their disk writing every writeAheadStep bytes.
bool Emit(ByteSink& sink, std::span<const char> data) {
    if (int error = SysWriteAll(sink.descriptor, data); error != 0) {
        SinkFailed(sink, error);
        return false;
    }
    sink.putOut += data.size();
    if (sink.writeAhead && sink.putOut - sink.writtenAhead >= writeAheadStep) {
        // Only a head start for the sync, which reports any failure of the disk writing itself.
        SysStartWriteback(sink.descriptor, sink.writtenAhead, sink.putOut - sink.writtenAhead);
        sink.writtenAhead = sink.putOut;
    }
    return true;
}

// The bytes held back are written from the original, whose bytes must still be those compared.
bool WriteHeldBytes(ByteSink& sink) {
    sink.differs = true;
    const std::uint64_t held = sink.putOut;
    sink.putOut = 0;
    Digest again;
    DigestStart(again);
    while (again.length < held) {
        std::span<char> room = sink.room.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(sink.room.size(), held - again.length)));
        long got = SysReadAt(sink.original->descriptor, again.length, room);
        if (got < 0) {
            SinkFailed(sink, static_cast<int>(-got));
            return false;
        }
        if (got == 0) break;
        std::span<const char> bytes = room.first(static_cast<std::size_t>(got));
        DigestAdd(again, bytes);
        if (!Emit(sink, bytes)) return false;
    }
    if (again.length != sink.held.length || DigestValue(again) != DigestValue(sink.held)) sink.originalChanged = true;
    return true;
}

bool Holding(const ByteSink& sink) {
    return sink.original != nullptr && !sink.differs;
}

}  // namespace

std::span<char> PieceRoom(ByteSource& source) {
    return source.buffer.empty() ? std::span<char>(&source.single, 1) : source.buffer;
}

bool FetchPiece(ByteSource& source) {
    if (source.atEnd || source.failed || source.descriptor < 0) return false;
    std::span<char> room = PieceRoom(source);
    long got = SysRead(source.descriptor, room);
    if (got < 0) {
        SourceFailed(source, static_cast<int>(-got));
        return false;
    }
    if (got == 0) {
        source.atEnd = true;
        return false;
    }
    source.position = 0;
    source.count = static_cast<std::size_t>(got);
    source.fetched += source.count;
    if (source.digesting) DigestAdd(source.digest, room.first(source.count));
    return true;
}

bool PutBytes(ByteSink& sink, std::span<const char> bytes) {
    if (sink.failed) return false;
    // Bytes held back need no collecting: they are compared as they come.
    if (Holding(sink)) {
        if (EqualsOriginal(sink, bytes)) {
            DigestAdd(sink.held, bytes);
            sink.putOut += bytes.size();
            return true;
        }
        if (!WriteHeldBytes(sink)) return false;
    }
    if (sink.buffer.empty()) return Emit(sink, bytes);
    while (!bytes.empty()) {
        std::size_t part = std::min(sink.buffer.size() - sink.count, bytes.size());
        std::memcpy(sink.buffer.data() + sink.count, bytes.data(), part);
        sink.count += part;
        bytes = bytes.subspan(part);
        if (sink.count == sink.buffer.size()) {
            sink.count = 0;
            if (!Emit(sink, sink.buffer)) return false;
        }
    }
    return true;
}

bool FlushBytes(ByteSink& sink) {
    if (sink.failed) return false;
    if (sink.count == 0) return true;
    const std::size_t pending = sink.count;
    sink.count = 0;
    return Emit(sink, sink.buffer.first(pending));
}

void SinkFailed(ByteSink& sink, int error) {
    if (!sink.failed) sink.error = error;
    sink.failed = true;
    Report(sink.report, LeftAlone::WriteFailed, error);
}

void HoldBack(ByteSink& sink, const ByteSource& original, std::span<char> room) {
    sink.original = &original;
    sink.room = room;
    sink.differs = room.empty();
    sink.originalChanged = false;
    DigestStart(sink.held);
}

bool AllHeld(const ByteSink& sink) {
    return Holding(sink) && sink.count == 0;
}

bool ReleaseHeld(ByteSink& sink) {
    if (sink.failed) return false;
    if (!Holding(sink)) return true;
    return WriteHeldBytes(sink);
}
