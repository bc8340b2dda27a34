// SPDX-License-Identifier: ISC
#include "scratch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scratch {
namespace {

// The message takes its reason from errno, so call this straight after the failing call, before
// anything else can overwrite errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int OpenUpDirectory(const char* name, const struct stat* info, int type, struct FTW*) {
    // nftw makes this call before it visits the directory's entries, so the owner's bits are in
    // place in time: 0555 | 0700 gives 0755. The mask drops the file type bits from st_mode.
    if (type == FTW_D) chmod(name, (info->st_mode & 07777) | 0700);
    return 0;
}

int RemoveEntry(const char* name, const struct stat*, int, struct FTW*) {
    // The result of remove is ignored, and returning 0 keeps the walk going; a nonzero value would
    // end it at the first entry that can't be removed.
    remove(name);
    return 0;
}

// A test may leave directories without write or search permission (for users other than root):
// they are opened up first, then everything is removed depth-first without crossing mount points.
void RemoveTree(const std::string& path) {
    nftw(path.c_str(), OpenUpDirectory, 16, FTW_PHYS | FTW_MOUNT);
    // FTW_DEPTH reports a directory after its contents, which matters because remove only deletes
    // empty directories. FTW_PHYS makes a symbolic link go itself, leaving its target alone.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace

TempDir::TempDir() {
    // MERVIK_TEST_ROOT puts the directories on another file system (one with whole-second times).
    const char* root = std::getenv("MERVIK_TEST_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/mervik-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp in " + pattern);
    path = pattern;
    // mkdtemp creates the directory with mode 0700.
    if (chmod(path.c_str(), 0755) != 0) Fail("chmod " + path);
}

TempDir::~TempDir() {
    RemoveTree(path);
}

std::string TempDir::operator/(std::string_view name) const {
    return path + "/" + std::string(name);
}

void WriteBytes(const std::string& path, std::string_view bytes, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Fail("open " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the write's error is kept for the message.
            int error = errno;
            close(fd);
            errno = error;
            Fail("write " + path);
        }
        done += static_cast<std::size_t>(written);
    }
    if (close(fd) != 0) Fail("close " + path);
    // open applies mode only to a new file and filters it through the umask; chmod sets it
    // exactly, for an existing file too.
    if (chmod(path.c_str(), mode) != 0) Fail("chmod " + path);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) Fail("read " + path);
    std::ostringstream bytes;
    // An empty file inserts nothing and sets failbit on the stream, yet str() still returns an
    // empty string.
    bytes << file.rdbuf();
    return bytes.str();
}

bool PathExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) Fail("opendir " + path);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The view is a copy, so trimming it after a partial write leaves the caller's view as it was.
void WriteAllTo(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written <= 0) Fail("write");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void AppendBytes(const std::string& path, std::string_view bytes) {
    // Without O_CREAT, a missing file is an error.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) Fail("open " + path);
    WriteAllTo(fd, bytes);
    close(fd);
}

void OverwriteInPlace(const std::string& path, std::string_view bytes) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Truncating keeps the same inode, so hard links and descriptors already open see the new
    // content.
    if (fd < 0 || ftruncate(fd, 0) != 0) Fail("open and empty " + path);
    WriteAllTo(fd, bytes);
    close(fd);
}

HeldLock::HeldLock(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // This blocks while another open file holds a lock, even one in the same thread, which would
    // then wait forever.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) Fail("lock " + path);
}

HeldLock::~HeldLock() {
    if (fd >= 0) close(fd);
}

}  // namespace scratch
