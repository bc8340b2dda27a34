// SPDX-License-Identifier: ISC
// Scratch files for the tests: a fresh directory that goes with everything in it, and files read
// and written as bytes. Setup failures throw std::runtime_error, which GoogleTest reports as a
// failure of the test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scratch {

// A fresh directory under /tmp (or under MERVIK_TEST_ROOT where that is set), mode 0755 so that the user nobody may pass through it. Removed with
// everything in it when the object goes, directories a test closed off included (mount points
// inside are not crossed).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    // The path of a name inside the directory.
    std::string operator/(std::string_view name) const;

private:
    std::string path;
};

// Files as bytes. WriteBytes creates or empties the file and gives it the mode (umask aside).
void WriteBytes(const std::string& path, std::string_view bytes, unsigned mode = 0644);
std::string ReadBytes(const std::string& path);
// Another writer's ways: appending by name (as the shell's ">>"), and emptying the file and
// writing it anew through the same open file (an in-place save).
void AppendBytes(const std::string& path, std::string_view bytes);
void OverwriteInPlace(const std::string& path, std::string_view bytes);
// Whether anything (a dangling symbolic link included) has the name.
bool PathExists(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& path);

// An exclusive advisory lock (flock) on the file or directory, held by an open file of its own
// for as long as the object lives: to another open file, even in the same process, it is another
// holder's lock.
class HeldLock {
public:
    explicit HeldLock(const std::string& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd = -1;
};

}  // namespace scratch
