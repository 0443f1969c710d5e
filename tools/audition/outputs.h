// Output that appears whole or not at all, and never in place of an input.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PendingFiles {
public:
    ~PendingFiles();  // removes what was not committed
    // A name beside `final` to write to; it takes the final name on commit.
    std::string temporaryFor(const std::string& final);
    void commit();

private:
    std::vector<std::pair<std::string, std::string>> files_;  // temporary, final
};

// Throws std::runtime_error naming the first output that is one of the inputs.
void refuseOverwritingInputs(const std::vector<std::string>& outputs,
                             const std::vector<std::string>& inputs);

// Removes the partial outputs that a run killed outright left in `folder`.
void removeStalePartials(const std::string& folder);

// Creates the folder if need be; throws std::runtime_error when nothing can be written into it.
void checkWritableFolder(const std::string& folder);
