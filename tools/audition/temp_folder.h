// A private folder under TMPDIR (or /tmp), removed with everything in it however the run ends:
// "<prefix>-<pid>-XXXXXX", locked while the run lives, so that a later run can tell the folders
// of runs killed outright (SIGKILL, a power cut) from those of runs still going, and remove them.
#pragma once

#include <string>

class TempFolder {
public:
    // `prefix` starts with "calmcrest-audition"; throws std::runtime_error.
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int lock_ = -1;
};

// Removes the folders of our kind in `base` whose run has ended: their process is gone.
void removeStaleTempFolders(const std::string& base);
