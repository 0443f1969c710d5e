// The host side: the client's function table as handed over, our identity, and the few host
// calls the plug-in makes. Part of the single source unit plugin.cpp (the fuzzers build their
// own copy); its state is file-local, one copy per unit that includes it.
#pragma once

#include "ts3_plugin_api.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPluginName = "Calmcrest";
constexpr const char* kPluginVersion = CALMCREST_VERSION;  // the project version, from CMake
constexpr int kPluginApiVersion = 26;
constexpr const char* kPluginAuthor = "Tavik";
constexpr const char* kPluginDescription =
    "Calmcrest protects your hearing from earrape and normalizes everyone's volume to a uniform, "
    "safe level.";

TS3Functions ts3Functions;   // written once, by ts3plugin_setFunctionPointers
char* pluginID = nullptr;    // the host's ID for us, a C-heap copy

// Takes over a string or list the host handed out and gives it back with the host's freeMemory.
template <typename T>
struct HostOwned {
    T* ptr = nullptr;
    HostOwned() = default;
    explicit HostOwned(T* p) : ptr(p) {}
    HostOwned(const HostOwned&) = delete;
    HostOwned& operator=(const HostOwned&) = delete;
    ~HostOwned() { giveBack(); }
    // Hands the block back to the host now rather than at the end of the scope.
    void giveBack() {
        if (ptr) ts3Functions.freeMemory(ptr);
        ptr = nullptr;
    }
};

// The client's unique identifier, or empty when the host cannot give one. An identifier with a
// line break would write lines of its own into the configuration file, so it counts as missing.
std::string getClientUUID(uint64 serverConnectionHandlerID, anyID clientID) {
    char* uid = nullptr;
    if (ts3Functions.getClientVariableAsString(serverConnectionHandlerID, clientID,
                                               CLIENT_UNIQUE_IDENTIFIER, &uid) != 0) {
        return {};
    }
    HostOwned<char> owned(uid);
    if (!uid) return {};
    std::string copy(uid);
    if (copy.find_first_of("\r\n") != std::string::npos) return {};
    return copy;
}

// Whether the host reports the client as its channel's commander (property 57), asked for every
// block of a speaker without a normalisation switch of its own: a commander is limited but not
// normalised by default.
bool hostSaysChannelCommander(uint64 serverConnectionHandlerID, anyID clientID) {
    int value = 0;
    return ts3Functions.getClientVariableAsInt(serverConnectionHandlerID, clientID,
                                               CLIENT_IS_CHANNEL_COMMANDER, &value) == 0 &&
           value == 1;
}

// The folder path the host gives, cut at the buffer's end should the host leave it unterminated.
std::string hostConfigFolder() {
    char path[512] = {};
    ts3Functions.getConfigPath(path, sizeof path);
    path[sizeof path - 1] = '\0';
    return path;
}

}  // namespace
