#include "temp_folder.h"

#include "interruption.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <unistd.h>

TempFolder::TempFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    bool made = false;
    interruption::atomically([&] {
        made = mkdtemp(buffer.data()) != nullptr;
        if (made) interruption::keep(buffer.data());
    });
    if (!made)
        throw std::runtime_error("cannot create a temporary folder in '" + base +
                                 "' (set TMPDIR to another)");
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    interruption::forget(path_);
}
