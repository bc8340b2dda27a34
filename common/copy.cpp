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

// The bytes of the piece at the offset, as many as the piece holds of length; empty when the
// offset lies outside it.
std::span<const char> Within(std::span<const char> piece, std::uint64_t start, std::uint64_t at, std::size_t length) {
    if (at < start || at >= start + piece.size()) return {};
    const auto offset = static_cast<std::size_t>(at - start);
    return piece.subspan(offset, std::min(piece.size() - offset, length));
}

// Whether the bytes equal the original's at the offset (where they would be written): compared with
// the original's last two pieces where they lie in them (the usual case, since a line is written
// just after it is read), with the original read again where they do not.
bool EqualsOriginal(ByteSink& sink, std::uint64_t at, std::span<const char> data) {
    const ByteSource& original = *sink.original;
    while (!data.empty()) {
        std::uint64_t start = 0;
        std::span<const char> piece = LastPiece(original, start);
        std::span<const char> before = original.spare.first(original.spareLength);
        std::span<const char> theirs = Within(piece, start, at, data.size());
        if (theirs.empty()) theirs = Within(before, start - before.size(), at, data.size());
        if (theirs.empty()) {
            std::span<char> room = sink.room.first(std::min(sink.room.size(), data.size()));
            long got = SysReadAt(original.descriptor, at, room);
            if (got <= 0) return false;
            theirs = room.first(static_cast<std::size_t>(got));
        }
        // A line handed out where the file's piece holds it is compared with itself: equal.
        if (theirs.data() != data.data() && std::memcmp(theirs.data(), data.data(), theirs.size()) != 0) return false;
        data = data.subspan(theirs.size());
        at += theirs.size();
    }
    return true;
}

// Counts the bytes put out, starting their disk writing every writeAheadStep bytes.
void Advance(ByteSink& sink, std::uint64_t length) {
    sink.putOut += length;
    if (sink.writeAhead && sink.putOut - sink.writtenAhead >= writeAheadStep) {
        // Only a head start for the sync, which reports any failure of the disk writing itself.
        SysStartWriteback(sink.descriptor, sink.writtenAhead, sink.putOut - sink.writtenAhead);
        sink.writtenAhead = sink.putOut;
    }
}

// Whether the sink has its file: made by its opener at the first call that needs it. A failure
// to make it fails the sink (the opener has reported why).
bool Opened(ByteSink& sink) {
    if (sink.descriptor >= 0) return true;
    if (sink.opener == nullptr) return true;  // no file at all: the calls themselves fail
    const int fd = sink.opener(sink.openerContext);
    sink.opener = nullptr;
    if (fd < 0) {
        SinkFailed(sink, -fd);
        return false;
    }
    sink.descriptor = fd;
    return true;
}

// Hands the bytes to the system.
bool Emit(ByteSink& sink, std::span<const char> data) {
    if (!Opened(sink)) return false;
    if (int error = SysWriteAll(sink.descriptor, data); error != 0) {
        SinkFailed(sink, error);
        return false;
    }
    Advance(sink, data.size());
    return true;
}

enum class KernelCopy : std::uint8_t { Done, Unsupported, Failed };

// The held bytes copied from the original inside the kernel, a write-ahead step at a time: they
// were read once, by the line file, and need not pass through here again. Unsupported, with
// nothing copied, where the file system cannot copy so.
KernelCopy CopyHeldInKernel(ByteSink& sink, std::uint64_t held) {
    while (sink.putOut < held) {
        long copied = SysCopyRange(sink.original->descriptor, sink.putOut, sink.descriptor,
                                   std::min(writeAheadStep, held - sink.putOut));
        if (copied < 0) {
            const int error = static_cast<int>(-copied);
            const bool unsupported = error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
            if (unsupported && sink.putOut == 0) return KernelCopy::Unsupported;
            SinkFailed(sink, error);
            return KernelCopy::Failed;
        }
        if (copied == 0) {
            sink.originalChanged = true;  // the original is shorter than the bytes compared
            return KernelCopy::Done;
        }
        Advance(sink, static_cast<std::uint64_t>(copied));
    }
    return KernelCopy::Done;
}

// The bytes held back are written from the original, which must still hold the bytes compared.
// Where a change of the original shows in its times, they are copied inside the kernel and the
// times tell the rewrite's checks of any change. Where it does not, they pass through the room, so
// that their digest can be checked against the digest of the bytes held.
bool WriteHeldBytes(ByteSink& sink) {
    sink.differs = true;
    if (!Opened(sink)) return false;
    const std::uint64_t held = sink.putOut;
    sink.putOut = 0;
    if (!sink.verifyHeld) {
        const KernelCopy copied = CopyHeldInKernel(sink, held);
        if (copied != KernelCopy::Unsupported) return copied == KernelCopy::Done;
    }
    Digest again;
    DigestStart(again);
    while (sink.putOut < held) {
        std::span<char> room = sink.room.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(sink.room.size(), held - sink.putOut)));
        long got = SysReadAt(sink.original->descriptor, sink.putOut, room);
        if (got < 0) {
            SinkFailed(sink, static_cast<int>(-got));
            return false;
        }
        if (got == 0) break;
        std::span<const char> bytes = room.first(static_cast<std::size_t>(got));
        if (sink.verifyHeld) DigestAdd(again, bytes);
        if (!Emit(sink, bytes)) return false;
    }
    if (sink.putOut != held || (sink.verifyHeld && DigestValue(again) != DigestValue(sink.held))) {
        sink.originalChanged = true;
    }
    return true;
}

// Bytes the sink collects before it puts them out: up to the copy's next multiple of the piece's
// size, so that after a held part of any length its writes still fall on whole pieces of the copy
// (a write that begins inside a page costs the file system more than one that begins with it).
std::size_t Collectable(const ByteSink& sink) {
    return sink.buffer.size() - static_cast<std::size_t>(sink.putOut % sink.buffer.size());
}

bool Holding(const ByteSink& sink) {
    return sink.original != nullptr && !sink.differs;
}

// The usual line of a copy held back: its bytes handed out where the original's last piece holds
// them, at the offset they would be written to, so that only its end is left to compare with the
// bytes behind them. False, with nothing held, for any other line.
bool HeldWhereRead(ByteSink& sink, std::span<const char> bytes, std::span<const char> end) {
    std::uint64_t start = 0;
    const std::span<const char> piece = LastPiece(*sink.original, start);
    if (sink.putOut < start || sink.putOut - start > piece.size()) return false;
    const auto offset = static_cast<std::size_t>(sink.putOut - start);
    const std::size_t length = bytes.size() + end.size();
    if (piece.data() + offset != bytes.data() || piece.size() - offset < length) return false;
    if (std::memcmp(piece.data() + offset + bytes.size(), end.data(), end.size()) != 0) return false;
    if (sink.verifyHeld) DigestAdd(sink.held, piece.subspan(offset, length));
    sink.putOut += length;
    return true;
}

}  // namespace

std::span<char> PieceRoom(ByteSource& source) {
    return source.buffer.empty() ? std::span<char>(&source.single, 1) : source.buffer;
}

bool FetchPiece(ByteSource& source) {
    if (source.atEnd || source.failed || source.descriptor < 0) return false;
    // With a spare room the piece goes there, and the last piece stays at hand as the one before.
    const bool turn = !source.spare.empty() && !source.buffer.empty();
    std::span<char> room = turn ? source.spare.first(std::min(source.spare.size(), source.buffer.size())) : PieceRoom(source);
    long got = SysRead(source.descriptor, room);
    if (got < 0) {
        SourceFailed(source, static_cast<int>(-got));
        return false;
    }
    if (got == 0) {
        source.atEnd = true;
        return false;
    }
    if (turn) {
        source.spareLength = source.position + source.count;
        source.spare = source.buffer;
        source.buffer = room;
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
        if (EqualsOriginal(sink, sink.putOut, bytes)) {
            if (sink.verifyHeld) DigestAdd(sink.held, bytes);
            sink.putOut += bytes.size();
            return true;
        }
        if (!WriteHeldBytes(sink)) return false;
    }
    if (sink.buffer.empty()) return Emit(sink, bytes);
    while (!bytes.empty()) {
        const std::size_t piece = Collectable(sink);
        std::size_t part = std::min(piece - sink.count, bytes.size());
        std::memcpy(sink.buffer.data() + sink.count, bytes.data(), part);
        sink.count += part;
        bytes = bytes.subspan(part);
        if (sink.count == piece) {
            sink.count = 0;
            if (!Emit(sink, sink.buffer.first(piece))) return false;
        }
    }
    return true;
}

bool PutLine(ByteSink& sink, std::span<const char> bytes, std::span<const char> end) {
    if (sink.failed) return false;
    if (Holding(sink)) {
        if (HeldWhereRead(sink, bytes, end)) return true;
        // A line is held, or written, whole: the copy's writing starts at the start of the line
        // that differs, never with the bytes of a line before its end.
        if (EqualsOriginal(sink, sink.putOut, bytes) && EqualsOriginal(sink, sink.putOut + bytes.size(), end)) {
            if (sink.verifyHeld) {
                DigestAdd(sink.held, bytes);
                DigestAdd(sink.held, end);
            }
            sink.putOut += bytes.size() + end.size();
            return true;
        }
        if (!WriteHeldBytes(sink)) return false;
    }
    // Short of the piece's end, so that a full piece still goes out through PutBytes.
    if (!sink.buffer.empty() && Collectable(sink) - sink.count > bytes.size() + end.size()) {
        char* to = sink.buffer.data() + sink.count;
        if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
        std::memcpy(to + bytes.size(), end.data(), end.size());
        sink.count += bytes.size() + end.size();
        return true;
    }
    return PutBytes(sink, bytes) && PutBytes(sink, end);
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
    sink.verifyHeld = original.digesting;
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
