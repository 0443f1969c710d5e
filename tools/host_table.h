// The host function table for everything that stands in for the client (the tests' fake host,
// the benchmarks, the fuzzers, the audition tool): every slot the plug-in calls holds a quiet
// answer, and each stand-in replaces the slots it scripts, with the answers below where it needs
// no more. Loading the plug-in as the client does is plugin_library.h's.
#pragma once

#include "ts3_plugin_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A string as the host hands one out: a copy on the C heap, which the plug-in gives back through
// freeMemory; null when memory runs out.
inline char* hostString(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The host's getConfigPath: the folder (ending in '/'), cut to the buffer, always terminated.
inline void answerConfigPath(const std::string& folder, char* path, size_t maxLen) {
    if (maxLen > 0) std::snprintf(path, maxLen, "%s", folder.c_str());
}

inline TS3Functions quietHostTable() {
    TS3Functions f;
    std::memset(&f, 0, sizeof f);
    f.freeMemory = [](void* p) -> unsigned int {
        std::free(p);
        return 0;
    };
    f.setClientVolumeModifier = [](uint64, anyID, float) -> unsigned int { return 0; };
    // No client is known: every question about one fails.
    f.getClientVariableAsInt = [](uint64, anyID, size_t, int*) -> unsigned int { return 1; };
    f.getClientVariableAsString = [](uint64, anyID, size_t, char**) -> unsigned int { return 1; };
    f.getClientList = [](uint64, anyID**) -> unsigned int { return 1; };
    f.getConfigPath = [](char* path, size_t maxLen) { answerConfigPath("", path, maxLen); };
    f.printMessageToCurrentTab = [](const char*) {};
    return f;
}
