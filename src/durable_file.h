// Reading a small file without blocking or reading without bound, and replacing one so that a
// failure at any step leaves the previous file whole. The plug-in's only file I/O.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <string_view>

#if defined(_WIN32)
#include <QString>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace durable {

// The new content is written under the file's name with this added; a save that was cut off
// leaves it behind, and the next save removes it before writing its own.
constexpr const char* kTemporarySuffix = ".saving";

struct ReadResult {
    enum Kind { Missing, Read, Unreadable } kind = Missing;
    std::string text;        // the whole file, when Read
    std::string reason;      // why it could not be read, when Unreadable
    bool regularFile = true; // false: something else stands at the path (a folder, a pipe)
};

inline ReadResult unreadable(std::string reason, bool regularFile = true) {
    return {ReadResult::Unreadable, {}, std::move(reason), regularFile};
}
inline ReadResult notARegularFile() { return unreadable("it is not a regular file", false); }
inline ReadResult tooLarge() { return unreadable("it is larger than any settings file can be"); }

#if defined(_WIN32)

inline std::wstring widePath(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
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
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return notARegularFile();
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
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

// Writes a temporary file beside the target, flushes it to the disk and puts it in place; the
// replacement goes to the disk before the call returns. Empty on success, else the reason.
inline std::string replaceFile(const std::string& path, std::string_view text) {
    const std::wstring wideTemporary = widePath(path + kTemporarySuffix);
    HANDLE file = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot create a file in its folder: " + systemReason(GetLastError());
    std::string failure;
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
        failure = "cannot write it: " + systemReason(GetLastError());
    else if (!FlushFileBuffers(file))
        failure = "cannot flush it to the disk: " + systemReason(GetLastError());
    if (!CloseHandle(file) && failure.empty())
        failure = "cannot close it: " + systemReason(GetLastError());
    if (failure.empty() &&
        !MoveFileExW(wideTemporary.c_str(), widePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = "cannot replace it: " + systemReason(GetLastError());
    if (!failure.empty()) DeleteFileW(wideTemporary.c_str());
    return failure;
}

// Renames without replacing anything; empty on success, else the reason.
inline std::string renameAside(const std::string& from, const std::string& to) {
    if (MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return {};
    return systemReason(GetLastError());
}

inline bool exists(const std::string& path) {
    return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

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
    if (static_cast<unsigned long long>(info.st_size) > limit)
        return tooLarge();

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

// Writes a temporary file beside the target, flushes it to the disk and renames it over the
// target, then makes the rename itself durable. Until the rename, the previous file stays as it
// was. Empty on success, else the reason.
inline std::string replaceFile(const std::string& path, std::string_view text) {
    // A link is written through, as the previous saves did, not replaced by a file.
    std::string target = path;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const std::string temp = target + kTemporarySuffix;
    // Whatever an interrupted save left under this name goes first.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot create a file in its folder: " + systemReason(errno);
    // The listener's choice of who may read the file stays.
    if (::stat(target.c_str(), &info) == 0) ::fchmod(fd, info.st_mode & 07777);

    std::string failure;
    for (size_t done = 0; failure.empty() && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failure = "cannot write it: " + systemReason(n < 0 ? errno : EIO);
        else done += static_cast<size_t>(n);
    }
    if (failure.empty() && syncToDisk(fd) != 0)
        failure = "cannot flush it to the disk: " + systemReason(errno);
    if (::close(fd) != 0 && failure.empty()) failure = "cannot close it: " + systemReason(errno);
    if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0)
        failure = "cannot replace it: " + systemReason(errno);
    if (!failure.empty()) {
        ::unlink(temp.c_str());
        return failure;
    }
    // The rename lives in the folder; without this it may be lost on a power cut.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return "cannot make the replacement durable: " + systemReason(errno);
    int code = syncToDisk(folder) == 0 ? 0 : errno;
    ::close(folder);
    // Some file systems cannot sync a folder at all; for them the rename is as durable as it gets.
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP) code = 0;
    return code == 0 ? std::string() : "cannot make the replacement durable: " + systemReason(code);
}

// Renames without replacing anything that is already there; empty on success, else the reason.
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
