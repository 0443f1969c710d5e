// A private folder under TMPDIR (or /tmp), removed with everything in it however the run ends.
#pragma once

#include <string>

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);  // throws std::runtime_error
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
