// Output that appears whole or not at all, only ever in place of a regular file, never in place
// of an input, and never in the way of another run writing the same outputs at the same time.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PendingFiles {
public:
    PendingFiles() = default;
    ~PendingFiles();  // removes what was not committed
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;

    // Makes a file of this run's own beside `final` to write to; it takes the final name on
    // commit. Throws std::runtime_error when it cannot be made.
    std::string temporaryFor(const std::string& final);
    // Throws std::runtime_error when a final name cannot be taken.
    void commit();

private:
    struct File {
        std::string temp, final;
        int lock;  // held while the file is this run's, so that no other run takes it for stale
    };
    std::vector<File> files_;
};

// Throws std::runtime_error when two outputs would be one file (the same name, reached by another
// path, or a link to it), before anything is written; `roles` says what each output is.
void refuseOutputsOntoOneFile(const std::vector<std::string>& outputs,
                              const std::vector<std::string>& roles);

// Throws std::runtime_error for an output that is not a regular file where it would go (a pipe,
// a device, a socket, a folder), or that is one of the inputs.
void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs);

// Throws std::runtime_error when something other than a regular file, or a link to one, is at
// `path`: only regular files are written or replaced.
void refuseUnlessRegular(const std::string& path, const std::string& what);

// Removes the partial outputs in `folder` that runs no longer alive left there (killed outright:
// SIGKILL, a power cut).
void removeStalePartials(const std::string& folder);

// Creates the folder if need be (what it creates goes again if the run ends without finishing
// and leaves it empty); throws std::runtime_error when nothing can be written into it.
void checkWritableFolder(const std::string& folder);

// Whether the run that made a file or folder named for its process, `pid`, has ended: its
// process is gone and nothing holds the lock on what it made.
bool ownerIsGone(long pid, const std::string& path);
