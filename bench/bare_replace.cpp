// SPDX-License-Identifier: ISC
// The floor of a synced rewrite: the file read and written unchanged to a temporary file beside
// it in 64 KB pieces, the copy synced and renamed over the file. No look at the bytes, no check,
// no attribute kept. Built with MERVIK_CONFINED, it first confines itself beneath the file's
// directory by the programs' own confinement (the same Landlock rule and system-call filter), so
// that the cost of the confinement shows beside the bare work. bench/compare times both.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef MERVIK_CONFINED
#include "common/allowed.h"
#endif

namespace {

constexpr std::size_t pieceSize = 65536;
constexpr std::size_t nameCapacity = 4096;
char piece[pieceSize];

int Fail(const char* what, const char* name) {
    std::perror(name);
    std::fprintf(stderr, "bare_replace: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_replace FILE\n");
        return 2;
    }
    const char* name = argv[1];
    char temp[nameCapacity];
    if (std::snprintf(temp, sizeof temp, "%s.tmp", name) >= static_cast<int>(sizeof temp)) return Fail("naming", name);
#ifdef MERVIK_CONFINED
    static AllowedDirectories allowed;
    int error = 0;
    if (AllowDirectoryOf(allowed, std::span<const char>(name, std::strlen(name) + 1), error) != AllowOutcome::Added) {
        return Fail("the walk", name);
    }
    if (ConfineBeneath(allowed).shortfall != ConfineShortfall::None) return Fail("the confinement", name);
#endif
    const int in = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail("open", name);
    const int out = openat(AT_FDCWD, temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return Fail("create", temp);
    for (;;) {
        const ssize_t got = read(in, piece, sizeof piece);
        if (got < 0) return Fail("read", name);
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, piece + done, static_cast<std::size_t>(got - done));
            if (put <= 0) return Fail("write", temp);
            done += put;
        }
    }
    if (fsync(out) != 0 || close(out) != 0) return Fail("sync", temp);
    close(in);
    // Made directly as renameat2 without a flag, the call the confinement's filter allows: the C
    // library would make renameat of it.
    if (syscall(SYS_renameat2, AT_FDCWD, temp, AT_FDCWD, name, 0) != 0) return Fail("rename", name);
    return 0;
}
