#include "interruption.h"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace interruption {
namespace {

std::recursive_mutex& guard() {
    static std::recursive_mutex m;
    return m;
}

std::vector<std::string>& kept() {
    static std::vector<std::string> paths;
    return paths;
}

std::vector<std::string>& folders() {
    static std::vector<std::string> paths;
    return paths;
}

// rmdir alone: a folder that holds anything, the run's or another's, stays.
void removeFoldersIfEmpty() {
    for (auto it = folders().rbegin(); it != folders().rend(); ++it) {
        std::error_code ec;
        std::filesystem::remove(*it, ec);
    }
}

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

// Holds the guard to the end, so that nothing new is made or kept while it removes.
[[noreturn]] void removeAndExit(int signal) {
    guard().lock();
    for (const auto& path : kept()) {
        std::error_code ec;
        // A file the plug-in was making in a folder as it went makes the first try fail.
        for (int attempt = 0; attempt < 3; ++attempt)
            if (std::filesystem::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec)
                break;
    }
    removeFoldersIfEmpty();
    // A progress line on a terminal is ended, so that the shell's prompt starts a line of its own.
    [[maybe_unused]] const ssize_t written =
        isatty(STDERR_FILENO) ? write(STDERR_FILENO, "\n", 1) : 0;
    _exit(128 + signal);
}

}  // namespace

void watch() {
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {}
        removeAndExit(signal);
    }).detach();
}

void keep(const std::string& path) {
    const std::lock_guard lock(guard());
    kept().push_back(path);
}

void forget(const std::string& path) {
    const std::lock_guard lock(guard());
    auto& paths = kept();
    for (auto it = paths.begin(); it != paths.end(); ++it)
        if (*it == path) {
            paths.erase(it);
            return;
        }
}

void keepIfEmpty(const std::string& folder) {
    const std::lock_guard lock(guard());
    folders().push_back(folder);
}

void removeEmptyFolders() {
    const std::lock_guard lock(guard());
    removeFoldersIfEmpty();
    folders().clear();
}

void forgetFolders() {
    const std::lock_guard lock(guard());
    folders().clear();
}

void atomically(const std::function<void()>& create) {
    const std::lock_guard lock(guard());
    create();
}

}  // namespace interruption
