// SPDX-License-Identifier: ISC
// The digest of a file's bytes (common/digest.h), taken in the rewrite's 64 KB pieces, beside the
// positioned read of the same pieces from the page cache that a second read of the file costs, and
// beside libxxhash's XXH64 and XXH3 where the library is found: whether a library digest would
// take a noticeable part of a second read.
#include "bench_files.h"
#include "common/copy.h"
#include "common/digest.h"
#include "platform/files.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef MERVIK_BENCH_XXHASH
#include <xxhash.h>
#endif

namespace {

constexpr std::size_t fileBytes = std::size_t{16} << 20;

const std::string& Bytes() {
    static const std::string bytes = bench::TypicalText(fileBytes, true);
    return bytes;
}

template <typename Take>
void OverPieces(benchmark::State& state, Take take) {
    const std::string& bytes = Bytes();
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += copyPieceSize) {
            take(std::span<const char>(bytes.data() + at, std::min(copyPieceSize, bytes.size() - at)));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_DigestOwn(benchmark::State& state) {
    Digest digest;
    DigestStart(digest);
    OverPieces(state, [&](std::span<const char> piece) { DigestAdd(digest, piece); });
    benchmark::DoNotOptimize(DigestValue(digest));
}
BENCHMARK(BM_DigestOwn);

// The second read itself: the file's pieces read again from the page cache.
void BM_ReadPiecesAgain(benchmark::State& state) {
    const std::string path = bench::PutScratchFile("digest.txt", Bytes());
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open");
    std::vector<char> room(copyPieceSize);
    for (auto _ : state) {
        std::uint64_t at = 0;
        for (long got; (got = SysReadAt(fd, at, room)) > 0;) at += static_cast<std::uint64_t>(got);
        benchmark::DoNotOptimize(room.data());
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Bytes().size()));
}
BENCHMARK(BM_ReadPiecesAgain);

#ifdef MERVIK_BENCH_XXHASH
void BM_DigestLibraryXXH64(benchmark::State& state) {
    XXH64_state_t* digest = XXH64_createState();
    XXH64_reset(digest, 0);
    OverPieces(state, [&](std::span<const char> piece) { XXH64_update(digest, piece.data(), piece.size()); });
    benchmark::DoNotOptimize(XXH64_digest(digest));
    XXH64_freeState(digest);
}
BENCHMARK(BM_DigestLibraryXXH64);

void BM_DigestLibraryXXH3(benchmark::State& state) {
    XXH3_state_t* digest = XXH3_createState();
    XXH3_64bits_reset(digest);
    OverPieces(state, [&](std::span<const char> piece) { XXH3_64bits_update(digest, piece.data(), piece.size()); });
    benchmark::DoNotOptimize(XXH3_64bits_digest(digest));
    XXH3_freeState(digest);
}
BENCHMARK(BM_DigestLibraryXXH3);
#endif

}  // namespace
