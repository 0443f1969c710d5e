/*
 * Sweeps the base folder for leftovers, reading the owning process out of their names, then
 * creates, registers and locks the run's own folder, which the destructor removes. The name the
 * constructor builds and the one folderOwner parses must agree, or leftovers go unrecognised.
 */
#include "temp_folder.h"

#include "interruption.h"
#include "outputs.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kFamily = "calmcrest-audition-";
constexpr size_t kUnique = 6;  // mkdtemp's letters

// The process of a folder named "calmcrest-audition-[<kind>-]<pid>-XXXXXX"; -1 for other names.
long folderOwner(const std::string& name) {
    if (name.compare(0, kFamily.size(), kFamily) != 0 || name.size() < kFamily.size() + 2 + kUnique)
        return -1;
    // Parsed from the end, as the unique part has a fixed length: in
    // "calmcrest-audition-4711-AbCdEf", 30 characters, dash is 23, digits is 18 and characters 19
    // to 22 give 4711.
    const size_t dash = name.size() - kUnique - 1;
    if (name[dash] != '-') return -1;
    size_t digits = name.rfind('-', dash - 1);
    if (digits == std::string::npos || digits + 1 >= dash) return -1;
    long pid = 0;
    for (size_t i = digits + 1; i < dash; ++i) {
        // The bound is tested before multiplying, so pid stays within 1,000,000,009 and fits even
        // a 32-bit long.
        if (name[i] < '0' || name[i] > '9' || pid > 100'000'000) return -1;
        pid = pid * 10 + (name[i] - '0');
    }
    const std::string kind = name.substr(kFamily.size(), digits + 1 - kFamily.size());
    return kind.empty() || kind == "runtime-" ? pid : -1;
}

std::string tmpBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

void removeStaleTempFolders(const std::string& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string path = entry.path().string();
        const long owner = folderOwner(entry.path().filename().string());
        struct stat st {};
        // Only our own user's, and only real folders, never what a link points to.
        if (owner <= 0 || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || !ownerIsGone(owner, path))
            continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

TempFolder::TempFolder(const std::string& prefix) {
    const std::string base = tmpBase();
    removeStaleTempFolders(base);
    std::string pattern = base + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    bool made = false;
    // mkdtemp writes its letters into pattern, so keep receives the final name; one step, lest an
    // interruption fall between creating and registering.
    interruption::atomically([&] {
        made = mkdtemp(pattern.data()) != nullptr;
        if (made) interruption::keep(pattern);
    });
    if (!made)
        throw std::runtime_error("cannot create a temporary folder in '" + base +
                                 "' (set TMPDIR to another)");
    path_ = pattern;
    // Close-on-exec, or a program started from here could hold the lock after the run ends.
    lock_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Deleted before the lock and the registration are given up, so an interruption midway still
    // finds the folder registered.
    std::filesystem::remove_all(path_, ec);
    if (lock_ >= 0) close(lock_);
    interruption::forget(path_);
}
