// SPDX-License-Identifier: ISC
// The attribute copy that every rewrite makes twice (on the empty copy and after its last byte):
// owner, group, mode, ACL and extended attributes from the file to its copy, for a plain file and
// for one with an ACL naming a user and a user attribute.
#include "bench_files.h"
#include "platform/attributes.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

void BM_CopyAttributes(benchmark::State& state) {
    const bool decorated = state.range(0) != 0;
    const std::string file = bench::PutScratchFile(decorated ? "decorated.txt" : "plain.txt", "text\r\n");
    const std::string copy = bench::ScratchPath(decorated ? "decorated.$$$" : "plain.$$$");
    int from = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(copy.c_str());
    int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (from < 0 || to < 0) {
        state.SkipWithError("open");
        return;
    }
    if (decorated) {
        acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
        bool set = acl != nullptr && acl_set_fd(from, acl) == 0 &&
                   fsetxattr(from, "user.origin", "scanner", 7, 0) == 0;
        acl_free(acl);
        if (!set) {
            state.SkipWithError("no ACL or user attribute on the scratch file system");
            return;
        }
    }
    std::size_t failed = 0;
    for (auto _ : state) {
        FileInfo fromInfo;
        FileInfo toInfo;
        if (SysStat(from, fromInfo) != 0 || SysStat(to, toInfo) != 0 ||
            SysCopyAttributes(from, fromInfo, state.range(0) != 0, to, toInfo) != 0) {
            ++failed;
        }
    }
    if (failed != 0) state.SkipWithError("a copy failed");
    close(from);
    close(to);
    unlink(copy.c_str());
}
BENCHMARK(BM_CopyAttributes)->ArgName("aclAndAttribute")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
