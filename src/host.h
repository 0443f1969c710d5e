// The host side: the client's function table as handed over, our identity, and the few host
// calls the plug-in makes, as the type Host, of which plugin.cpp holds the one instance (the tests
// and the fuzzers make their own).
#pragma once

#include "ts3_plugin_api.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPluginName = "Calmcrest";
constexpr const char* kPluginVersion = CALMCREST_VERSION;  // the project version, from CMake
constexpr int kPluginApiVersion = 26;
constexpr const char* kPluginAuthor = "Tavik";
constexpr const char* kPluginDescription =
    "Calmcrest protects your hearing from earrape and normalizes everyone's volume to a uniform, "
    "safe level.";

// Stand-ins for the host functions a table left empty: each fails, as a host call may.
namespace absent {
inline unsigned int freeMemory(void*) { return 1; }
inline unsigned int setClientVolumeModifier(uint64, anyID, float) { return 1; }
inline unsigned int getClientVariableAsInt(uint64, anyID, size_t, int*) { return 1; }
inline unsigned int getClientVariableAsString(uint64, anyID, size_t, char**) { return 1; }
inline unsigned int getClientList(uint64, anyID**) { return 1; }
inline void getConfigPath(char* path, size_t maxLen) {
    if (path && maxLen > 0) path[0] = '\0';
}
inline void printMessageToCurrentTab(const char*) {}
}  // namespace absent

// The host's table with every function we call present: an empty slot would crash the client.
inline TS3Functions completeHostTable(const TS3Functions& given) {
    TS3Functions t;
    std::memcpy(&t, &given, sizeof t);
    if (!t.freeMemory) t.freeMemory = absent::freeMemory;
    if (!t.setClientVolumeModifier) t.setClientVolumeModifier = absent::setClientVolumeModifier;
    if (!t.getClientVariableAsInt) t.getClientVariableAsInt = absent::getClientVariableAsInt;
    if (!t.getClientVariableAsString)
        t.getClientVariableAsString = absent::getClientVariableAsString;
    if (!t.getClientList) t.getClientList = absent::getClientList;
    if (!t.getConfigPath) t.getConfigPath = absent::getConfigPath;
    if (!t.printMessageToCurrentTab) t.printMessageToCurrentTab = absent::printMessageToCurrentTab;
    return t;
}

// Takes over a string or list the host handed out and gives it back with the host's freeMemory.
template <typename T>
struct HostOwned {
    T* ptr = nullptr;
    HostOwned() = default;
    HostOwned(const TS3Functions& host, T* p) : ptr(p), freeMemory_(host.freeMemory) {}
    HostOwned(const HostOwned&) = delete;
    HostOwned& operator=(const HostOwned&) = delete;
    ~HostOwned() { giveBack(); }
    // Hands the block back to the host now rather than at the end of the scope.
    void giveBack() {
        if (ptr) freeMemory_(ptr);
        ptr = nullptr;
    }
    // Takes over another block, once the one held is given back.
    void adopt(const TS3Functions& host, T* p) {
        giveBack();
        ptr = p;
        freeMemory_ = host.freeMemory;
    }

private:
    unsigned int (*freeMemory_)(void*) = nullptr;
};

// The client's unique identifier as the host handed it out, read in place, so that asking again
// for a speaker already known costs no allocation of ours; given back to the host when this goes.
struct HostIdentifier {
    HostOwned<char> text;
    std::string_view uid;  // empty when the host cannot give one
};

// The folder path the host gives, ending in a separator. A path that fills the buffer may have
// been cut by it, and a cut path names some other folder: it is not used (tooLong).
struct HostFolder {
    std::string path;  // empty when the host names none, or when tooLong
    bool tooLong = false;
};

// The client as the plug-in reaches it: its function table and the ID it gave us. Made at load
// with stand-ins in every slot, which the host's own functions replace.
struct Host {
    TS3Functions functions = completeHostTable(TS3Functions{});  // replaced by the host's
    char* pluginID = nullptr;  // the host's ID for us, a C-heap copy held from registration to
                               // stop; the host calls we make do not take it

    // An identifier with a line break would write lines of its own into the configuration file,
    // and one ending in a blank would not read back as written, so either counts as missing.
    void askClientUUID(uint64 serverConnectionHandlerID, anyID clientID,
                       HostIdentifier& answer) const {
        answer.text.giveBack();
        answer.uid = {};
        char* uid = nullptr;
        if (functions.getClientVariableAsString(serverConnectionHandlerID, clientID,
                                                CLIENT_UNIQUE_IDENTIFIER, &uid) != 0) {
            return;
        }
        answer.text.adopt(functions, uid);
        if (!uid) return;
        const std::string_view text(uid);
        if (text.find_first_of("\r\n") != std::string_view::npos) return;
        if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) return;
        answer.uid = text;
    }

    // The client's unique identifier as an owned string, or empty when the host cannot give one.
    std::string getClientUUID(uint64 serverConnectionHandlerID, anyID clientID) const {
        HostIdentifier answer;
        askClientUUID(serverConnectionHandlerID, clientID, answer);
        return std::string(answer.uid);
    }

    // Whether the host reports the client as its channel's commander (property 57), asked for
    // every block of a speaker without a normalisation switch of its own: a commander is limited
    // but not normalised by default.
    bool saysChannelCommander(uint64 serverConnectionHandlerID, anyID clientID) const {
        int value = 0;
        return functions.getClientVariableAsInt(serverConnectionHandlerID, clientID,
                                                CLIENT_IS_CHANNEL_COMMANDER, &value) == 0 &&
               value == 1;
    }

    HostFolder configFolder() const {
        char path[512] = {};
        functions.getConfigPath(path, sizeof path);
        const size_t length = strnlen(path, sizeof path);
        HostFolder folder;
        if (length >= sizeof path - 1) {
            folder.tooLong = true;
            return folder;
        }
        folder.path.assign(path, length);
#if defined(_WIN32)
        const bool separated =
            !folder.path.empty() && (folder.path.back() == '\\' || folder.path.back() == '/');
        if (!folder.path.empty() && !separated) folder.path += '\\';
#else
        if (!folder.path.empty() && folder.path.back() != '/') folder.path += '/';
#endif
        return folder;
    }
};

}  // namespace
