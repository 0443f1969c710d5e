// Reading a small file without blocking or reading without bound, and replacing one so that a
// failure at any step leaves the previous file whole. The plug-in's only file I/O.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay functions
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace durable {

// Each save writes its new content under a name of its own beside the file: the file's name, this,
// '-' and sixteen letters. A save holds its file locked while it writes it; one that nobody holds
// was left by a save cut off (in this client or another) and goes at the next save. Older
// releases used the bare name, with nothing after it.
constexpr const char* kTemporaryMark = ".saving";

struct ReadResult {
    enum Kind { Missing, Read, Unreadable } kind = Missing;
    std::string text;         // the whole file, when Read
    std::string reason;       // why it could not be read, when Unreadable
    bool regularFile = true;  // false: something else stands at the path (a folder, a pipe)
};

inline ReadResult unreadable(std::string reason, bool regularFile = true) {
    return {ReadResult::Unreadable, {}, std::move(reason), regularFile};
}
inline ReadResult notARegularFile() { return unreadable("it is not a regular file", false); }
inline ReadResult tooLarge() { return unreadable("it is larger than any settings file can be"); }

struct ReplaceResult {
    // Unconfirmed: the new content is in place, but the disk did not confirm the replacement.
    enum Outcome { Replaced, Unconfirmed, NotReplaced } outcome = Replaced;
    std::string reason;  // why not, or why not confirmed
};

inline ReplaceResult notReplaced(std::string reason) {
    return {ReplaceResult::NotReplaced, std::move(reason)};
}
inline ReplaceResult unconfirmed(std::string reason) {
    return {ReplaceResult::Unconfirmed, std::move(reason)};
}

// Whether a name in the file's folder is one of our temporary files; `prefix` is the file's
// name followed by kTemporaryMark.
inline bool isOurTemporary(std::string_view name, std::string_view prefix) {
    return name.substr(0, prefix.size()) == prefix &&
           (name.size() == prefix.size() || name[prefix.size()] == '-');
}

// Everything of the path up to and including its last separator; empty for a bare name.
inline std::string folderPart(const std::string& path) {
#if defined(_WIN32)
    const size_t separator = path.find_last_of("/\\");
#else
    const size_t separator = path.rfind('/');
#endif
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

// Sixteen letters no other save is likely to pick at the same moment: this process, a count and
// the clock, mixed. Exclusive creation settles the rare clash.
inline std::string uniqueLetters(unsigned long long process) {
    static std::atomic<unsigned long long> count{0};
    unsigned long long x = (process << 40) ^ (++count << 20) ^
                           static_cast<unsigned long long>(
                               std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", x);
    return text;
}

// A save that finds no free name after this many tries gives up.
constexpr int kNameTries = 100;

#if defined(_WIN32)

// The client names its folder in UTF-8; Windows names files in UTF-16.
inline std::wstring widePath(const std::string& utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

inline std::string utf8Name(const wchar_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
    utf8.pop_back();  // the terminating zero
    return utf8;
}

inline std::string systemReason(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}

inline ReadResult readSmallFile(const std::string& path, size_t limit) {
    ReadResult r;
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return r;
        return unreadable(systemReason(code));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return notARegularFile();
    // Shared with everyone: another program that has the file open is no reason to run on the
    // defaults, nor to set the file aside.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return unreadable(systemReason(GetLastError()));
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return notARegularFile();
    }
    if (static_cast<unsigned long long>(size.QuadPart) > limit) {
        CloseHandle(file);
        return tooLarge();
    }
    std::string text(static_cast<size_t>(size.QuadPart) + 1, '\0');
    size_t have = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, text.data() + have, static_cast<DWORD>(text.size() - have), &got,
                      nullptr)) {
            const DWORD code = GetLastError();
            CloseHandle(file);
            return unreadable(systemReason(code));
        }
        if (got == 0) break;
        have += got;
        if (have > limit) {
            CloseHandle(file);
            return tooLarge();
        }
        if (have == text.size()) text.resize(text.size() * 2);
    }
    CloseHandle(file);
    text.resize(have);
    r.kind = ReadResult::Read;
    r.text = std::move(text);
    return r;
}

// Removes every temporary file of ours beside the target that no save holds open. A save opens
// its own shared with nobody, which is what makes the removal of a file in use fail.
inline void removeLeftovers(const std::string& target) {
    const std::string folder = folderPart(target);
    const std::string prefix = target.substr(folder.size()) + kTemporaryMark;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(widePath(target + kTemporaryMark + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string name = utf8Name(found.cFileName);
        if (!isOurTemporary(name, prefix)) continue;
        DeleteFileW(widePath(folder + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Renames an open file over the target. With POSIX semantics (Windows 10 1607 on, NTFS), as
// rename does, also over a target another program holds open while sharing its deletion; that
// program reads on in what it had. Where the file system has none, the plain rename, which a
// target open anywhere refuses. Either refuses a target held open without shared deletion.
inline DWORD renameOver(HANDLE file, const std::wstring& target) {
    // FileRenameInfoEx and its flags, by number: SDKs declare them for Windows 10 targets only.
    const auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), rename->FileNameLength);
    // The flags share their place with ReplaceIfExists, which newer SDKs make a union of both.
    const DWORD flags = kReplaceIfExists | kPosixSemantics;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    if (SetFileInformationByHandle(file, renameInfoEx, rename, static_cast<DWORD>(buffer.size())))
        return ERROR_SUCCESS;
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
        code != ERROR_INVALID_FUNCTION)
        return code;
    std::memset(buffer.data(), 0, sizeof flags);
    rename->ReplaceIfExists = TRUE;
    if (SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
        return ERROR_SUCCESS;
    return GetLastError();
}

// Writes a temporary file of its own beside the target, flushes it to the disk and puts it in
// place while still holding it, then flushes it again for the replacement to reach the disk.
// Until the replacement, the previous file stays as it was.
inline ReplaceResult replaceFile(const std::string& path, std::string_view text) {
    const std::wstring wideTarget = widePath(path);
    const DWORD attributes = GetFileAttributesW(wideTarget.c_str());
    // A file the listener made read-only is theirs to keep, as an editor would.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return notReplaced("the file may not be written: it is read-only");
    // Nor one its permissions keep us from writing. Opening it for writing changes nothing in it.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        HANDLE probe = CreateFileW(wideTarget.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD code = probe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        // Another process reading it is no refusal of ours.
        if (code != ERROR_SUCCESS && code != ERROR_SHARING_VIOLATION)
            return notReplaced("the file may not be written: " + systemReason(code));
    }
    removeLeftovers(path);

    std::wstring wideTemporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; file == INVALID_HANDLE_VALUE; ++tries) {
        wideTemporary =
            widePath(path + kTemporaryMark + "-" + uniqueLetters(GetCurrentProcessId()));
        // Shared with nobody: while it is open, no other save can open or remove it.
        file = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_EXISTS || tries + 1 == kNameTries)
                return notReplaced("cannot create a file in its folder: " + systemReason(code));
        }
    }
    std::string failure;
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
        failure = "cannot write it: " + systemReason(GetLastError());
    else if (!FlushFileBuffers(file))
        failure = "cannot flush it to the disk: " + systemReason(GetLastError());
    if (failure.empty()) {
        const DWORD code = renameOver(file, wideTarget);
        if (code != ERROR_SUCCESS) failure = "cannot replace it: " + systemReason(code);
    }
    if (!failure.empty()) {
        CloseHandle(file);
        DeleteFileW(wideTemporary.c_str());
        return notReplaced(failure);
    }
    // The new name lives in the file system's records, which the file's flush writes out.
    ReplaceResult result;
    if (!FlushFileBuffers(file))
        result =
            unconfirmed("cannot make the replacement durable: " + systemReason(GetLastError()));
    if (!CloseHandle(file) && result.outcome == ReplaceResult::Replaced)
        result = unconfirmed("cannot close it: " + systemReason(GetLastError()));
    return result;
}

// Renames without replacing anything (MoveFileEx without MOVEFILE_REPLACE_EXISTING refuses to);
// empty on success, else the reason.
inline std::string renameAside(const std::string& from, const std::string& to) {
    if (MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return {};
    return systemReason(GetLastError());
}

inline bool exists(const std::string& path) {
    return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Saves of clients sharing the folder are not put in a row here.
class FolderLock {
public:
    explicit FolderLock(const std::string&) {}
    bool heldElsewhere() const { return false; }
};

#else  // POSIX

inline std::string systemReason(int code) { return std::strerror(code); }

inline ReadResult readSmallFile(const std::string& path, size_t limit) {
    ReadResult r;
    struct stat info {};
    // Looked at before opening: opening a pipe or a device may block or have effects of its own.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return r;
        return unreadable(systemReason(errno));
    }
    if (!S_ISREG(info.st_mode)) return notARegularFile();
    if (static_cast<unsigned long long>(info.st_size) > limit) return tooLarge();

    // Non-blocking, should a pipe have taken the file's place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return unreadable(systemReason(errno));
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return notARegularFile();
    }
    std::string text(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            return unreadable(systemReason(code));
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
        if (have > limit) {
            ::close(fd);
            return tooLarge();
        }
        if (have == text.size()) text.resize(text.size() * 2);
    }
    ::close(fd);
    text.resize(have);
    r.kind = ReadResult::Read;
    r.text = std::move(text);
    return r;
}

inline int syncToDisk(int fd) {
#if defined(__APPLE__)
    // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC does not.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

inline std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a save replaces: the path itself, or where its links lead, whether or not a file is
// there yet. Empty, with errno set, when a link cannot be read or the links go round.
inline std::string followLinks(const std::string& path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0) return {};
        if (static_cast<size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return {};
        }
        const std::string next(link, static_cast<size_t>(n));
        target = next.front() == '/' ? next : folderPart(target) + next;
    }
    errno = ELOOP;
    return {};
}

// What stands at a path that is not a regular file, as the chat tab names it.
inline const char* kindOfNonFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something other than a file";
}

// How long a save waits for the folder: longer than another client's save of a usual file takes,
// short enough that an interface thread waiting for it does not freeze.
constexpr std::chrono::milliseconds kFolderLockWait{200};

// Holds the folder locked against the saves of other clients sharing it, from their look at the
// file to their replacement of it, so that one client's save cannot slip in between and be lost.
// A folder that cannot be opened or locked is not waited for, and one held longer than
// kFolderLockWait (by another program, or a save far larger than usual) only for that long: the
// save then goes ahead without the lock, and heldElsewhere() says so.
class FolderLock {
public:
    explicit FolderLock(const std::string& path)
        : fd_(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        const auto until = std::chrono::steady_clock::now() + kFolderLockWait;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            if (errno != EINTR && errno != EWOULDBLOCK) return;  // no locks here: nothing to wait
            if (std::chrono::steady_clock::now() >= until) break;
            ::usleep(1000);
        }
        heldElsewhere_ = true;
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Someone else held the folder for all of kFolderLockWait.
    bool heldElsewhere() const { return heldElsewhere_; }

private:
    int fd_;
    bool heldElsewhere_ = false;
};

// Removes every temporary file of ours beside the target that no save holds locked. A save under
// way holds its own; what nobody holds was left by a save cut off.
inline void removeLeftovers(const std::string& target) {
    const std::string prefix = target.substr(folderPart(target).size()) + kTemporaryMark;
    DIR* folder = ::opendir(folderOf(target).c_str());
    if (!folder) return;  // a folder that may not be listed keeps what is in it
    const int at = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (!isOurTemporary(entry->d_name, prefix)) continue;
        const int fd =
            ::openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // Still the file that was locked, and not a folder or a pipe that happens to share the
        // name.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(at, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(folder);
}

// Locks a temporary file just created, for as long as it stays open. False when another save's
// clean-up came first and removed it. Where the file system has no locks, the file stays
// unlocked, and no clean-up removes it while it is written.
inline bool holdAsOurs(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

// Writes a temporary file of its own beside the target, flushes it to the disk and renames it
// over the target, then makes the rename itself durable. Until the rename, the previous file
// stays as it was.
inline ReplaceResult replaceFile(const std::string& path, std::string_view text) {
    // A link is written through, not replaced by a file, also when it leads to no file yet.
    const std::string target = followLinks(path);
    if (target.empty()) return notReplaced("cannot follow its link: " + systemReason(errno));
    struct stat info {};
    const bool existing = ::lstat(target.c_str(), &info) == 0;
    // Only a file is ours to replace: a device, a pipe, a socket or a folder stays what it is.
    if (existing && !S_ISREG(info.st_mode))
        return notReplaced((target == path ? "it is " : "its link leads to ") +
                           std::string(kindOfNonFile(info.st_mode)) + ", not a file");
    // A file the listener made read-only is theirs to keep, as an editor would.
    if (existing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return notReplaced("the file may not be written: " + systemReason(errno));
    removeLeftovers(target);

    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        if (tries == kNameTries)
            return notReplaced("cannot create a file in its folder: " + systemReason(EEXIST));
        temp = target + kTemporaryMark + "-" + uniqueLetters(static_cast<unsigned>(::getpid()));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return notReplaced((target == path ? "cannot create a file in its folder: "
                                               : "cannot create a file in the folder its link "
                                                 "leads to: ") +
                               systemReason(errno));
        }
        if (fd >= 0 && !holdAsOurs(fd)) {
            ::close(fd);
            fd = -1;
        }
    }
    // The listener's choice of who may read the file stays.
    if (existing) ::fchmod(fd, info.st_mode & 07777);

    std::string failure;
    for (size_t done = 0; failure.empty() && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failure = "cannot write it: " + systemReason(n < 0 ? errno : EIO);
        else done += static_cast<size_t>(n);
    }
    if (failure.empty() && syncToDisk(fd) != 0)
        failure = "cannot flush it to the disk: " + systemReason(errno);
    if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0)
        failure = "cannot replace it: " + systemReason(errno);
    if (!failure.empty()) {
        // Removed before the lock goes, so that no other save's clean-up meets it.
        ::unlink(temp.c_str());
        ::close(fd);
        return notReplaced(failure);
    }
    // Held until now, so that no clean-up took it before it had the file's name.
    ReplaceResult result;
    if (::close(fd) != 0) result = unconfirmed("cannot close it: " + systemReason(errno));

    // The rename lives in the folder; without this it may be lost on a power cut.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return unconfirmed("cannot make the replacement durable: " + systemReason(errno));
    int code = syncToDisk(folder) == 0 ? 0 : errno;
    ::close(folder);
    // Some file systems cannot sync a folder at all; for them the rename is as durable as it gets.
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP) code = 0;
    if (code != 0) return unconfirmed("cannot make the replacement durable: " + systemReason(code));
    return result;
}

// Renames unless something is already there when it looks; empty on success, else the reason.
// Something made there between the look and the rename would be replaced: it is only called at
// start, for a name that says the file was set aside.
inline std::string renameAside(const std::string& from, const std::string& to) {
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return systemReason(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return systemReason(errno);
    return {};
}

inline bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

#endif

}  // namespace durable
