// A run ended by SIGINT, SIGTERM or SIGHUP leaves nothing behind: a thread of its own waits for
// these signals, removes every file and folder the run still holds as temporary, and ends the
// process with the shell's status for the signal, 128 + its number.
#pragma once

#include <functional>
#include <string>

namespace interruption {

// Before any other thread starts, so that every thread leaves these signals to the watcher.
void watch();

// `path` (a file or a folder) is removed if the run is interrupted, until forgotten.
void keep(const std::string& path);
void forget(const std::string& path);

// A folder the run created: removed if the run is interrupted or fails and leaves it empty.
void keepIfEmpty(const std::string& folder);
// Removes the folders kept so, the last made first, when nothing is in them; for a failed run.
void removeEmptyFolders();
// The run has finished: its folders stay.
void forgetFolders();

// Runs `create` (which may keep what it makes) with no interruption in between, so that nothing
// is made after the watcher has removed what it knew.
void atomically(const std::function<void()>& create);

}  // namespace interruption
