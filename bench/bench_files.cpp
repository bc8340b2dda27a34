// SPDX-License-Identifier: ISC
#include "bench_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

namespace fs = std::filesystem;

// Removes the scratch directory when the program ends.
struct ScratchDirectory {
    fs::path path;
    ScratchDirectory() {
        const char* chosen = std::getenv("MERVIK_BENCH_DIR");
        fs::path base = chosen != nullptr ? fs::path(chosen) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path("/tmp");
        std::string pattern = (base / "mervik-bench.XXXXXX").string();
        // mkdtemp writes the unique ending over the six X's in place, so the pattern holds the
        // real directory name only after this call.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory in " + base.string());
        path = pattern;
    }
    ~ScratchDirectory() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A fixed sequence, so that every run reads the same text.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::uint32_t Next(std::uint32_t bound) {
        // The product wraps modulo 2^64. The low bits of such a sequence repeat after short
        // periods, so the result is drawn from the upper 31.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    }
};

}  // namespace

std::string ScratchPath(const std::string& name) {
    // Constructed by the first call and destroyed at normal program exit; if the constructor
    // throws, the next call tries again.
    static ScratchDirectory directory;
    return (directory.path / name).string();
}

std::string PutScratchFile(const std::string& name, const std::string& bytes) {
    std::string path = ScratchPath(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::string TypicalText(std::size_t bytes, bool crlf) {
    static constexpr char letters[] = "etaoinshrdlucmfwypvbgkjqxz";
    Random random;
    std::string text;
    // The room covers the overshoot of the last line. It starts at bytes - 1 at the latest and
    // adds at most 99 characters, a 12-letter word, a two-character separator and CR LF, 115 in
    // all.
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        std::size_t lineLength = 20 + random.Next(81);
        std::size_t lineStart = text.size();
        while (text.size() - lineStart < lineLength) {
            std::size_t word = 1 + random.Next(12);
            // Frequent letters come first in the table; the square favours them.
            for (std::size_t i = 0; i < word; ++i) {
                std::uint32_t r = random.Next(26);
                // r from 0 to 5 gives index 0, the letter e, while r = 25 gives 625 / 26 = 24, the
                // letter x.
                text += letters[r * r / 26];
            }
            text += random.Next(12) == 0 ? ", " : " ";
        }
        text += crlf ? "\r\n" : "\n";
    }
    return text;
}

std::string LongLineText(std::size_t bytes) {
    Random random;
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        std::size_t lineLength = 2048 + random.Next(100 * 1024 - 2048);
        for (std::size_t i = 0; i < lineLength; ++i) text += static_cast<char>(random.Next(12) == 0 ? ' ' : 'a' + random.Next(26));
        text += "\r\n";
    }
    return text;
}

}  // namespace bench
