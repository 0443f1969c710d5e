#include "outputs.h"

#include "interruption.h"
#include "shown.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A partial output is ".<final name>.calmcrest-<pid>-XXXXXX.partial": the run's own, and known
// for the run's by its process.
const std::string kPartialTag = ".calmcrest-";
const std::string kPartialEnd = ".partial";
constexpr size_t kUnique = 6;  // mkstemps' letters

size_t nameMax(const std::string& folder) {
    const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
    return most > 0 ? static_cast<size_t>(most) : 255;
}

// The first bytes of `name` that fit in `bytes`, not splitting a UTF-8 character.
std::string headOf(const std::string& name, size_t bytes) {
    if (name.size() <= bytes) return name;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

// The process that made a partial output, from its name; -1 when the name is not one of ours.
long partialOwner(const std::string& name) {
    if (name.size() < 1 + kPartialTag.size() + 2 + kUnique + kPartialEnd.size() || name[0] != '.' ||
        name.compare(name.size() - kPartialEnd.size(), kPartialEnd.size(), kPartialEnd) != 0)
        return -1;
    const size_t tag = name.rfind(kPartialTag);
    if (tag == std::string::npos || tag == 0) return -1;
    const size_t digits = tag + kPartialTag.size();
    const size_t dash = name.size() - kPartialEnd.size() - kUnique - 1;
    if (dash <= digits || name[dash] != '-') return -1;
    long pid = 0;
    for (size_t i = digits; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 100'000'000) return -1;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

bool ownerIsGone(long pid, const std::string& path) {
    if (pid <= 0 || pid == getpid()) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    // A run of another process namespace (a container sharing the folder) may have the same
    // number; it still holds its lock.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

PendingFiles::~PendingFiles() {
    for (const auto& f : files_) {
        std::error_code ec;
        fs::remove(f.temp, ec);
        close(f.lock);
        interruption::forget(f.temp);
    }
}

std::string PendingFiles::temporaryFor(const std::string& final) {
    const fs::path p(final);
    const fs::path folder = p.parent_path();
    const std::string tail =
        kPartialTag + std::to_string(getpid()) + "-" + std::string(kUnique, 'X') + kPartialEnd;
    // However long a valid output name is, its partial's name is valid too.
    const long most = static_cast<long>(nameMax(folder.empty() ? "." : folder.string()));
    const auto room = static_cast<size_t>(std::max(1L, most - 1 - static_cast<long>(tail.size())));
    std::string pattern = (folder / ("." + headOf(p.filename().string(), room) + tail)).string();
    int fd = -1;
    interruption::atomically([&] {
        fd = mkostemps(pattern.data(), static_cast<int>(kPartialEnd.size()), O_CLOEXEC);
        if (fd >= 0) interruption::keep(pattern);
    });
    if (fd < 0) throw std::runtime_error("cannot write '" + final + "': " + std::strerror(errno));
    // mkostemps makes the file for its owner alone; an output is as any new file would be.
    static const mode_t mask = [] {
        const mode_t m = umask(0);  // read once, before the workers start making files
        umask(m);
        return m;
    }();
    fchmod(fd, 0666 & ~mask);
    flock(fd, LOCK_EX);
    files_.push_back({pattern, final, fd});
    return pattern;
}

void PendingFiles::commit() {
    // Renamed over an old file, ext4 would write the new one out first (auto_da_alloc) and hold
    // the run up; the old one is removed first instead. An interruption waits for the whole
    // exchange, so that no old output is gone without its new one in place.
    interruption::atomically([this] {
        while (!files_.empty()) {
            const File& f = files_.front();
            refuseUnlessRegular(f.final, "output");
            std::error_code ec;
            if (fs::is_regular_file(f.final, ec)) fs::remove(f.final, ec);
            if (std::rename(f.temp.c_str(), f.final.c_str()) != 0)
                throw std::runtime_error("cannot write '" + f.final + "': " + std::strerror(errno));
            close(f.lock);
            interruption::forget(f.temp);
            files_.erase(files_.begin());
        }
    });
}

void refuseUnlessRegular(const std::string& path, const std::string& what) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;  // nothing there, or a file
    throw std::runtime_error(what + " '" + path + "' is " + kindOf(st.st_mode) +
                             "; only a regular file is written or replaced");
}

namespace {
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}
}  // namespace

void refuseOutputsOntoOneFile(const std::vector<std::string>& outputs,
                              const std::vector<std::string>& roles) {
    // A file that is there is known by its device and inode, whatever the path or link to it; one
    // still to be made by its absolute path, its folders' links followed.
    std::map<std::string, size_t> seen;
    for (size_t k = 0; k < outputs.size(); ++k) {
        const std::string& out = outputs[k];
        std::string key;
        struct stat st {};
        if (::stat(out.c_str(), &st) == 0) {
            key = "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        } else {
            std::error_code ec;
            const fs::path absolute = fs::absolute(out, ec);
            fs::path canonical = fs::weakly_canonical(absolute, ec);
            if (ec) canonical = absolute.lexically_normal();
            key = "name " + canonical.string();
        }
        const auto [at, added] = seen.emplace(key, k);
        if (!added)
            throw std::runtime_error(roles[at->second] + " '" + outputs[at->second] + "' and " +
                                     roles[k] + " '" + out +
                                     "' are one file: two outputs cannot be written onto it");
    }
}

void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs) {
    for (const auto& out : outputs) refuseUnlessRegular(out, "output");
    for (const auto& out : outputs)
        for (const auto& in : inputs)
            if (sameFile(out, in))
                throw std::runtime_error("output '" + out + "' would overwrite the input '" + in +
                                         "'");
}

void removeStalePartials(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const long owner = partialOwner(entry.path().filename().string());
        if (owner > 0 && entry.is_regular_file(ec) && ownerIsGone(owner, entry.path().string()))
            fs::remove(entry.path(), ec);
    }
}

void checkWritableFolder(const std::string& folder) {
    // Each level this run makes is kept, the outermost first, to go again if left empty.
    std::vector<fs::path> missing;
    std::error_code ec;
    fs::path start = fs::path(folder).lexically_normal();
    if (start.filename().empty()) start = start.parent_path();  // "out/" is "out"
    for (fs::path p = start; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        throw std::runtime_error("cannot create the output folder '" + folder + "'");
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        interruption::keepIfEmpty(it->string());
    std::string probe = (fs::path(folder) / ".calmcrest-write-test-XXXXXX").string();
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot write into '" + folder + "'");
    close(fd);
    fs::remove(probe, ec);
}
