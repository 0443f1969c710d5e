#include "outputs.h"

#include "interruption.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

PendingFiles::~PendingFiles() {
    std::error_code ec;
    for (const auto& [temp, final] : files_) {
        fs::remove(temp, ec);
        interruption::forget(temp);
    }
}

std::string PendingFiles::temporaryFor(const std::string& final) {
    const fs::path p(final);
    const std::string temp = (p.parent_path() / ("." + p.filename().string() + ".partial")).string();
    files_.emplace_back(temp, final);
    interruption::keep(temp);
    return temp;
}

void PendingFiles::commit() {
    // Renamed over an old file, ext4 would write the new one out first (auto_da_alloc) and hold
    // the run up; the old one is removed first instead. An interruption waits for the whole
    // exchange, so that no old output is gone without its new one in place.
    interruption::atomically([this] {
        std::error_code ec;
        for (const auto& [temp, final] : files_) {
            if (fs::is_regular_file(final, ec)) fs::remove(final, ec);
            fs::rename(temp, final);
            interruption::forget(temp);
        }
        files_.clear();
    });
}

namespace {
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}
}  // namespace

void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs) {
    std::error_code ec;
    for (const auto& out : outputs)
        if (fs::is_directory(out, ec))
            throw std::runtime_error("output '" + out + "' is a folder");
    for (const auto& out : outputs)
        for (const auto& in : inputs)
            if (sameFile(out, in))
                throw std::runtime_error("output '" + out + "' would overwrite the input '" + in +
                                         "'");
}

// What an earlier run that was killed outright left: only our own names.
void removeStalePartials(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        auto endsWith = [&](const std::string& tail) {
            return name.size() > tail.size() &&
                   name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (name[0] == '.' && (endsWith(".leveled.wav.partial") || name == ".mix.wav.partial") &&
            entry.is_regular_file(ec))
            fs::remove(entry.path(), ec);
    }
}

void checkWritableFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        throw std::runtime_error("cannot create the output folder '" + folder + "'");
    const fs::path probe = fs::path(folder) / ".calmcrest-write-test";
    if (!std::ofstream(probe)) throw std::runtime_error("cannot write into '" + folder + "'");
    fs::remove(probe, ec);
}
