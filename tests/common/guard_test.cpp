// SPDX-License-Identifier: ISC
// The read lease against writers of its own: a child process that opens the file for writing at a
// named point of the rewrite and writes once told to, after the rewrite has ended. Whatever it
// writes lands in the file at the name: the rewrite leaves a file held open for writing, undoes
// an exchange whose old version a writer opened, and never undoes one whose new version a writer
// opened. The child's open may wait in the kernel for the lease: the rewrite's own calls go on.
#include "common/rewrite.h"

#include "common/text.h"
#include "platform/seam.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::span<const char> Name(const std::string& name) { return std::span<const char>(name.data(), name.size() + 1); }

constexpr char writerText[] = "WRITER";

// A writer in a child process: it opens the file (waiting in its open while a lease is being
// broken), says so, and writes writerText at the start of the file when told to.
class Writer {
public:
    Writer(const std::string& path, int flags) {
        if (pipe(opened) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The rewrite's descriptors are its own: a copy of one would hold its lease.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != opened[1] && fd != go[0]) close(fd);
            }
            int fd = open(path.c_str(), flags | O_CLOEXEC);
            char byte = fd >= 0 ? 'o' : 'e';
            if (write(opened[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
            _exit(fd >= 0 && pwrite(fd, writerText, sizeof writerText - 1, 0) == sizeof writerText - 1 ? 0 : 1);
        }
    }
    ~Writer() {
        if (pid > 0) Finish();
        for (int fd : {opened[0], opened[1], go[0], go[1]}) close(fd);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Whether the open returned within the time.
    bool Opened(std::chrono::milliseconds within) {
        pollfd wait{opened[0], POLLIN, 0};
        return poll(&wait, 1, static_cast<int>(within.count())) == 1;
    }
    // Lets the writer write; true when it opened the file and wrote.
    bool Finish() {
        char byte = 'g';
        if (write(go[1], &byte, 1) != 1) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int opened[2] = {-1, -1};
    int go[2] = {-1, -1};
    pid_t pid = -1;
};

// Another process holding a write lease on the file, as a process that has it open for writing
// may: once another's open breaks the lease, it lets the lease go (closes the file) after
// holdAfterBreak.
class WriteLeaseHolder {
public:
    WriteLeaseHolder(const std::string& path, std::chrono::milliseconds holdAfterBreak) {
        if (pipe(leased) != 0) return;
        pid = fork();
        if (pid == 0) {
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != leased[1]) close(fd);
            }
            std::signal(SIGIO, SIG_IGN);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            char byte = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'l' : 'e';
            if (write(leased[1], &byte, 1) != 1 || byte != 'l') _exit(2);
            for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
                if (fcntl(fd, F_GETLEASE) != F_WRLCK) break;
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(holdAfterBreak);
            _exit(0);
        }
    }
    ~WriteLeaseHolder() {
        if (pid > 0) waitpid(pid, nullptr, 0);
        for (int fd : leased) close(fd);
    }
    WriteLeaseHolder(const WriteLeaseHolder&) = delete;
    WriteLeaseHolder& operator=(const WriteLeaseHolder&) = delete;

    bool Leased() {
        char byte = 0;
        return read(leased[0], &byte, 1) == 1 && byte == 'l';
    }

private:
    int leased[2] = {-1, -1};
    pid_t pid = -1;
};

// Waits until the lease on the open file is being broken: a writer waits in its open.
bool LeaseBreaking(int fd) {
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
        if (fcntl(fd, F_GETLEASE) != F_RDLCK) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class LeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A lease broken by another process sends SIGIO, which the programs ignore.
        std::signal(SIGIO, SIG_IGN);
        SeamReset();
        const std::string probe = dir / "probe";
        scratch::WriteBytes(probe, "");
        int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        const bool leased = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
        if (fd >= 0) close(fd);
        unlink(probe.c_str());
        if (!leased) GTEST_SKIP() << "the file system of the scratch directory grants no read lease";
        path = dir / "sig.txt";
        scratch::WriteBytes(path, text);
    }
    void TearDown() override { SeamReset(); }

    // The rewrite with every line upper-cased and a message line at the end, as the daemon's
    // rule writes its message; leaseFromRead as the stamper takes it.
    LeftAlone Rewrite(bool leaseFromRead, std::uint32_t waitMsecs = 0) {
        rewrite.leaseFromRead = leaseFromRead;
        rewrite.lockWaitMsecs = waitMsecs;
        if (BeginRewrite(rewrite, Name(path), MissingFile::Skip)) {
            char line[256];
            std::size_t length = 0;
            while (ReadNextLine(rewrite, line, length)) {
                ToUpperCase(line);
                WriteText(rewrite.output, line);
                WriteLineEnd(rewrite.output);
            }
            WriteText(rewrite.output, WithTerminator("MESSAGE"));
            WriteLineEnd(rewrite.output);
            FinishRewrite(rewrite);
        }
        return rewrite.failure.why;
    }
    std::set<std::string> Entries() const {
        std::vector<std::string> names = scratch::ListDirectory(dir.Path());
        return {names.begin(), names.end()};
    }

    const std::string text = "first line\nsecond line\n";
    const std::string upper = "FIRST LINE\r\nSECOND LINE\r\nMESSAGE\r\n";
    scratch::TempDir dir;
    std::string path;
    static inline ::Rewrite rewrite;
};

struct Shape {
    const char* name;
    bool leaseFromRead;
};
constexpr Shape shapes[] = {{"lease over the final checks (the daemon)", false}, {"lease from the first read (the stamper)", true}};

// A shell's "(sleep 1; cat text) > sig.txt" beside a rewrite: the file is emptied and held open
// for writing; the rewrite that meets it leaves it, and the one after the writer is done keeps its
// text. Without the lease the first rewrite replaces the empty file and the text goes into the
// replaced one.
TEST_F(LeaseTest, FileHeldOpenForWritingIsLeftUntilTheWriterIsDone) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        scratch::WriteBytes(path, text);
        {
            Writer writer(path, O_WRONLY | O_TRUNC);
            ASSERT_TRUE(writer.Opened(2s));
            EXPECT_EQ(Rewrite(shape.leaseFromRead), LeftAlone::OpenForWriting);
            EXPECT_EQ(rewrite.failure.error, EAGAIN);
            EXPECT_TRUE(writer.Finish());
        }
        EXPECT_EQ(scratch::ReadBytes(path), writerText);
        EXPECT_EQ(Rewrite(shape.leaseFromRead), LeftAlone::None);
        EXPECT_EQ(scratch::ReadBytes(path), std::string(writerText) + "\r\nMESSAGE\r\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

// A process that holds a write lease on the file has it open for writing: the open for reading is
// refused while it holds the lease, and tried again within the rewrite's wait. One who lets the
// lease go within the wait sees the file rewritten after it; one who holds it longer, the file left.
TEST_F(LeaseTest, WriteLeaseHeldElsewhereIsWaitedForWithinTheWait) {
    struct Case { const char* name; std::chrono::milliseconds holds; std::uint32_t waitMsecs; LeftAlone why; };
    const Case cases[] = {
        {"let go within the wait", 20ms, 5000, LeftAlone::None},
        {"held beyond the wait", 300ms, 50, LeftAlone::OpenForWriting},
        {"no wait (the daemon)", 300ms, 0, LeftAlone::OpenForWriting},
    };
    for (const Shape& shape : shapes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << shape.name << ", " << c.name);
            scratch::WriteBytes(path, text);
            WriteLeaseHolder holder(path, c.holds);
            if (!holder.Leased()) GTEST_SKIP() << "no write lease to be had on the scratch directory's file system";
            EXPECT_EQ(Rewrite(shape.leaseFromRead, c.waitMsecs), c.why);
            EXPECT_EQ(scratch::ReadBytes(path), c.why == LeftAlone::None ? upper : text);
            EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        }
    }
}

// A writer who opens the file just before the exchange waits in its open; the exchange is undone
// before the lease goes, and the writer's bytes land in the file at the name. Without the lease
// the check after the exchange finds the file as read, its old version is removed, and the bytes
// go with it.
TEST_F(LeaseTest, WriterOpeningTheFileBeforeTheExchangeWritesIntoIt) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        SeamReset();
        scratch::WriteBytes(path, text);
        std::unique_ptr<Writer> writer;
        SeamBefore(SeamOp::SysExchangeAt, [&](const SeamCall& call) {
            if (call.number != 1) return;
            writer = std::make_unique<Writer>(path, O_WRONLY);
            // Held in its open by the lease; without one, it opens at once.
            if (!writer->Opened(50ms)) {
                EXPECT_TRUE(LeaseBreaking(DescriptorOf(rewrite.input)));
            }
        });
        EXPECT_EQ(Rewrite(shape.leaseFromRead), LeftAlone::Changed);
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer->Finish());
        EXPECT_EQ(scratch::ReadBytes(path), "WRITERline\nsecond line\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

// A writer who opens the name just after the exchange gets the copy, and keeps it: when the old
// version has changed too (a chmod on it here), no undo takes the copy away from the name; the old
// version stays beside it under a fresh name. Without the copy's own lease the undo moves the
// copy aside and removes it, with the writer's bytes.
TEST_F(LeaseTest, WriterOpeningTheCopyAfterTheExchangeIsNeverUndone) {
    const std::string temp = dir / "sig.$$$";
    std::unique_ptr<Writer> writer;
    SeamAfter(SeamOp::SysExchangeAt, [&](const SeamCall& call) {
        if (call.number != 1) return;
        ASSERT_EQ(chmod(temp.c_str(), 0600), 0);
        writer = std::make_unique<Writer>(path, O_WRONLY);
        if (!writer->Opened(50ms)) {
            EXPECT_TRUE(LeaseBreaking(rewrite.copyLock));
        }
    });
    EXPECT_EQ(Rewrite(false), LeftAlone::VersionKept);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->Finish());
    EXPECT_EQ(scratch::ReadBytes(path), "WRITERLINE\r\nSECOND LINE\r\nMESSAGE\r\n");
    std::set<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.count("sig.txt"), 1u);
    const std::string aside = *std::next(entries.begin(), *entries.begin() == "sig.txt" ? 1 : 0);
    EXPECT_EQ(aside.rfind("sig.$$$.", 0), 0u) << aside;
    EXPECT_EQ(scratch::ReadBytes(dir / aside), text);
}

// Under a lease held from the first read the checks need no second read where the times cannot
// tell a change; with a lease taken only at the end, or none, they read the file again.
TEST_F(LeaseTest, LeaseFromTheFirstReadSparesTheSecondRead) {
    struct Case { const char* name; bool leaseFromRead; bool leases; bool readsAgain; };
    constexpr Case cases[] = {
        {"lease from the first read", true, true, false},
        {"lease over the final checks", false, true, true},
        {"no lease", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeamReset();
        SeamWholeSecondTimes(true);
        SeamWithoutLeases(!c.leases);
        scratch::WriteBytes(path, text);
        // The reads of the checks come after the copy is complete, from its sync on.
        std::uint64_t beforeChecks = 0;
        SeamAfter(SeamOp::SysSync, [&](const SeamCall&) { beforeChecks = SeamCalls(SeamOp::SysReadAt); });
        EXPECT_EQ(Rewrite(c.leaseFromRead), LeftAlone::None);
        EXPECT_EQ(scratch::ReadBytes(path), upper);
        EXPECT_EQ(SeamCalls(SeamOp::SysReadAt) > beforeChecks, c.readsAgain);
    }
}

}  // namespace
