// The host function table for everything that stands in for the client (the tests' fake host,
// the benchmarks, the fuzzers, the audition tool): every slot the plug-in calls holds a quiet
// answer, and each stand-in replaces the slots it scripts.
#pragma once

#include "ts3_plugin_api.h"

#include <cstdlib>
#include <cstring>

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
    f.getConfigPath = [](char* path, size_t maxLen) {
        if (maxLen > 0) path[0] = '\0';
    };
    f.printMessageToCurrentTab = [](const char*) {};
    return f;
}
