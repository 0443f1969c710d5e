/*
 * Defines fsync and rename itself, so calls that bind to these symbols pass through a shared check
 * before reaching the real function. The check, under one mutex, records the call if tracing is on
 * and decides whether it fails; a failed call returns -1 without touching the disk. Tests arm a
 * failure or start a trace beforehand, and clear both afterwards.
 */
#include "injected_faults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace {
std::mutex mutex;
std::string failing;
int callsLeft = 0;
int failWith = 0;
bool tracing = false;
std::vector<std::string> calls;

// True when this call is the one to fail; records it when tracing.
bool injectedFailure(const char* function, const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (tracing) calls.push_back(std::string(function) + " " + what);
    // The countdown moves only for the armed function: with nth 2, the first call leaves 1 and
    // passes, the second reaches 0 and fails.
    if (failing != function || --callsLeft != 0) return false;
    // Disarms, so a retry of the same call succeeds.
    failing.clear();
    errno = failWith;
    return true;
}

std::string pathOf(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink writes no terminator, so the length must come from its result.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

template <typename F>
F next(const char* name) {
    // RTLD_NEXT skips the definition here, which would otherwise call itself forever.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (injectedFailure("fsync", pathOf(fd))) return -1;
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (injectedFailure("rename", std::string(from) + " " + to)) return -1;
    return real(from, to);
}

namespace injected {
void failCall(const std::string& function, int nth, int error) {
    const std::lock_guard<std::mutex> lock(mutex);
    failing = function;
    callsLeft = nth;
    failWith = error;
}
void startTrace() {
    const std::lock_guard<std::mutex> lock(mutex);
    tracing = true;
    calls.clear();
}
std::vector<std::string> trace() {
    const std::lock_guard<std::mutex> lock(mutex);
    return calls;
}
void clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    failing.clear();
    tracing = false;
    calls.clear();
}
}  // namespace injected
