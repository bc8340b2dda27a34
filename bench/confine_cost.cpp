// SPDX-License-Identifier: ISC
// What the confinement costs a start, part by part: the walk of the file's name to its directory,
// then Landlock alone, then Landlock and the system-call filter, each in a fresh child process
// (a confinement cannot be undone), the children of the three kinds taken in turn. Prints the
// median and quartiles of each, in microseconds, and the filter's load as the difference of the
// last two. Usage: confine_cost FILE [ROUNDS]
#include "common/allowed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Part { Walk, Landlock, Both };

std::uint64_t Nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The child's time for the part, in nanoseconds, through the pipe; 0 when it failed.
std::uint64_t Measure(const char* name, Part part) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        static AllowedDirectories allowed;
        int error = 0;
        const std::uint64_t start = Nanoseconds();
        bool done = AllowDirectoryOf(allowed, std::span<const char>(name, std::strlen(name) + 1), error) == AllowOutcome::Added;
        if (done && part != Part::Walk) {
            ConfineRequest request;
            request.filterCalls = part == Part::Both;
            done = ConfineBeneath(allowed, request).shortfall == ConfineShortfall::None;
        }
        std::uint64_t spent = done ? Nanoseconds() - start : 0;
        _exit(write(pipeFds[1], &spent, sizeof spent) == sizeof spent ? 0 : 1);
    }
    close(pipeFds[1]);
    std::uint64_t spent = 0;
    if (read(pipeFds[0], &spent, sizeof spent) != sizeof spent) spent = 0;
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return spent;
}

void Report(const char* what, std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double p) { return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]; };
    std::printf("%-34s median %7.1f us  quartiles %7.1f .. %7.1f\n", what, at(0.5), at(0.25), at(0.75));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: confine_cost FILE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<double> walk, landlock, both, filter;
    for (int round = 0; round < rounds; ++round) {
        const std::uint64_t w = Measure(argv[1], Part::Walk);
        const std::uint64_t l = Measure(argv[1], Part::Landlock);
        const std::uint64_t b = Measure(argv[1], Part::Both);
        if (w == 0 || l == 0 || b == 0) {
            std::fprintf(stderr, "confine_cost: a child failed\n");
            return 1;
        }
        walk.push_back(static_cast<double>(w) / 1000);
        landlock.push_back(static_cast<double>(l - w) / 1000);
        both.push_back(static_cast<double>(b) / 1000);
        filter.push_back((static_cast<double>(b) - static_cast<double>(l)) / 1000);
    }
    Report("the walk of the name", walk);
    Report("Landlock (after the walk)", landlock);
    Report("filter's load (both less Landlock)", filter);
    Report("the whole confinement, walk included", both);
    return 0;
}
