// Loads the built plug-in the way the TeamSpeak 3 client does: dlopen, then the 18 exports by name.
// Shared by the fake host of the tests, the audition tool and the benchmarks.
#pragma once

#include "ts3_plugin_api.h"

#include <string>

struct PluginExports {
    const char* (*name)();
    const char* (*version)();
    int (*apiVersion)();
    const char* (*author)();
    const char* (*description)();
    void (*setFunctionPointers)(const TS3Functions);
    int (*init)();
    void (*shutdown)();
    int (*offersConfigure)();
    void (*configure)(void*, void*);
    void (*registerPluginID)(const char*);
    const char* (*commandKeyword)();
    const char* (*infoTitle)();
    void (*freeMemory)(void*);
    int (*requestAutoload)();
    void (*initMenus)(PluginMenuItem***, char**);
    void (*onMenuItemEvent)(uint64, PluginMenuType, int, uint64);
    void (*onEditPlaybackVoiceDataEvent)(uint64, anyID, short*, int, int);
};

class PluginLibrary {
public:
    // Throws std::runtime_error when the file cannot be loaded or lacks an export.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const PluginExports& exports() const { return exports_; }

private:
    void* handle_ = nullptr;
    PluginExports exports_{};
};
