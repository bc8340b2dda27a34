#include "common/rewrite.h"

#include "common/text.h"
#include "platform/attributes.h"

#include <cstring>

namespace {

constexpr char temporaryExtension[] = "$$$";
constexpr std::uint32_t privateMode = 0600;  // a copy in progress is for no one else's eyes
constexpr std::uint32_t newFileMode = 0666;  // a file made from nothing: the umask decides

bool CopyName(std::span<const char> name, std::span<char> destination) {
    std::size_t length = TextLength(name);
    if (length == 0 || length >= destination.size()) return false;
    std::memcpy(destination.data(), name.data(), length);
    destination[length] = '\0';
    return true;
}

// The name of the file itself: a symbolic link is followed to the file it names, so the link stays
// and the temporary file lies beside the real file.
bool ResolveFileName(Rewrite& rewrite, std::span<const char> name, MissingFile missing) {
    if (!CopyName(name, rewrite.fileName)) return false;
    FileInfo info;
    if (SysStat(rewrite.fileName, false, info) != 0) return missing == MissingFile::Create;
    if (info.kind != FileKind::SymbolicLink) return true;
    char resolved[pathCapacity];
    if (SysResolve(rewrite.fileName, resolved) != 0) return false;
    return CopyName(resolved, rewrite.fileName);
}

// The temporary name: the extension becomes "$$$"; a file whose own extension is "$$$" keeps its
// whole name and gets ".$$$" behind it, so that the file is never its own copy.
bool FormTempName(Rewrite& rewrite) {
    std::span<char> temp(rewrite.tempName);
    std::size_t length = std::strlen(rewrite.fileName);
    if (length + sizeof temporaryExtension + 1 > temp.size()) return false;
    CopyText(temp, std::span<const char>(rewrite.fileName));
    ChangeExtension(temp, Literal(temporaryExtension));
    if (std::strcmp(rewrite.tempName, rewrite.fileName) == 0) {
        AppendText(temp, Literal("."));
        AppendText(temp, Literal(temporaryExtension));
    }
    return true;
}

// Every rewrite by these programs takes the lock of the file's directory first, so two rewrites of
// one file (or of two files that share a temporary name) run one after the other. A directory that
// cannot be opened for the lock is still rewritten, only without that guard.
void LockDirectory(Rewrite& rewrite) {
    char directory[pathCapacity];
    std::memcpy(directory, rewrite.fileName, std::strlen(rewrite.fileName) + 1);
    char* slash = std::strrchr(directory, '/');
    if (slash == nullptr) {
        std::strcpy(directory, ".");
    } else if (slash == directory) {
        slash[1] = '\0';
    } else {
        *slash = '\0';
    }
    int lock = SysLockDirectory(directory);
    rewrite.directoryLock = lock >= 0 ? lock : -1;
}

void Unlock(Rewrite& rewrite) {
    if (rewrite.directoryLock >= 0) SysClose(rewrite.directoryLock);
    rewrite.directoryLock = -1;
}

// Opens the file for reading (under the lock, so the file read is the file replaced). False for a
// name that is to be left alone.
bool OpenOriginal(Rewrite& rewrite, MissingFile missing) {
    rewrite.original = FileInfo{};
    int fd = SysOpenRead(rewrite.fileName, false);
    if (fd < 0) {
        FileInfo info;
        bool missingNow = SysStat(rewrite.fileName, false, info) != 0 && info.kind == FileKind::Missing;
        return missingNow && missing == MissingFile::Create;
    }
    FileInfo info;
    if (SysStat(fd, info) != 0 || info.kind != FileKind::Regular || !SysMayWrite(rewrite.fileName, info)) {
        SysClose(fd);
        return false;
    }
    rewrite.original = info;
    AdoptDescriptor(rewrite.input, fd, FileAccess::Read);
    AssignBuffer(rewrite.input, rewrite.inputBuffer);
    return true;
}

bool CreateCopy(Rewrite& rewrite) {
    FileInfo leftover;
    if (SysStat(rewrite.tempName, false, leftover) == 0) SysErase(rewrite.tempName);
    bool existed = rewrite.original.kind == FileKind::Regular;
    int fd = SysCreateExclusive(rewrite.tempName, existed ? privateMode : newFileMode);
    if (fd < 0) return false;
    rewrite.copyMade = true;
    AdoptDescriptor(rewrite.output, fd, FileAccess::Write);
    AssignBuffer(rewrite.output, rewrite.outputBuffer);
    rewrite.output.writeAhead = true;
    return true;
}

void CloseQuietly(LineFile& file) {
    if (file.handle != InvalidHandle) Close(file);
}

void Abandon(Rewrite& rewrite) {
    CloseQuietly(rewrite.input);
    CloseQuietly(rewrite.output);
    if (rewrite.copyMade) SysErase(rewrite.tempName);
    rewrite.copyMade = false;
    Unlock(rewrite);
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Writes out, gives the copy every attribute of the file (or gives up), and syncs it to the disk.
bool CompleteCopy(Rewrite& rewrite) {
    Flush(rewrite.output);
    if (IoResult != 0 || rewrite.output.failed) return false;
    int fd = DescriptorOf(rewrite.output);
    bool existed = rewrite.original.kind == FileKind::Regular;
    if (existed && SysCopyAttributes(DescriptorOf(rewrite.input), fd) != 0) return false;
    if (SysSync(fd) != 0) return false;
    Close(rewrite.output);
    return IoResult == 0 && !rewrite.output.failed;
}

// The copy takes the file's place in one step. The file must still be the one that was read: an
// editor may have put another file at the name meanwhile, and that one is not ours to replace.
bool PutCopyInPlace(Rewrite& rewrite) {
    if (rewrite.original.kind != FileKind::Regular) {
        return SysRename(rewrite.tempName, rewrite.fileName) == 0;
    }
    FileInfo current;
    if (SysStat(rewrite.fileName, false, current) != 0 || !SameFile(current, rewrite.original)) return false;
    return SysReplace(rewrite.tempName, rewrite.fileName) == 0;
}

}  // namespace

bool BeginRewrite(Rewrite& rewrite, std::span<const char> name, MissingFile missing) {
    rewrite.input = LineFile{};
    rewrite.output = LineFile{};
    rewrite.lostText = false;
    rewrite.copyMade = false;
    rewrite.directoryLock = -1;
    if (!ResolveFileName(rewrite, name, missing) || !FormTempName(rewrite)) return false;
    LockDirectory(rewrite);
    if (!OpenOriginal(rewrite, missing)) {
        Unlock(rewrite);
        return false;
    }
    if (!CreateCopy(rewrite)) {
        Abandon(rewrite);
        return false;
    }
    return true;
}

bool ReadNextLine(Rewrite& rewrite, std::span<char> line) {
    LineFile& input = rewrite.input;
    if (ReadLine(input, line)) {
        // A zero byte among the bytes read would end the line's text before them.
        if (input.heldZero) rewrite.lostText = true;
        return true;
    }
    if (input.failed || (input.stoppedAtCtrlZ && MoreToRead(input))) rewrite.lostText = true;
    return false;
}

void MarkLostText(Rewrite& rewrite) {
    rewrite.lostText = true;
}

bool FinishRewrite(Rewrite& rewrite) {
    if (rewrite.lostText || rewrite.input.failed || !CompleteCopy(rewrite)) {
        Abandon(rewrite);
        return false;
    }
    CloseQuietly(rewrite.input);
    bool replaced = PutCopyInPlace(rewrite);
    if (!replaced) SysErase(rewrite.tempName);
    rewrite.copyMade = false;
    Unlock(rewrite);
    return replaced;
}
