// Loads the built plug-in the way the TeamSpeak 3 client does: dlopen, then the exports by name,
// then the host's table and an ID handed over. Shared by the fake host of the tests, the audition
// tool and the benchmarks; the table they hand over starts from host_table.h.
#pragma once

#include "calmcrest_exports.h"

#include <memory>
#include <string>

// A new empty folder under /tmp named from `prefix`, its path ending in '/'.
std::string newTempFolder(const std::string& prefix);

// A pointer to each export, of the very type the plug-in's header declares it with; an optional
// one the library lacks (a presence event, in an older build) is null, as the client does
// without it. Which names are looked up, and which may be missing, is kEntryPoints'.
struct PluginExports {
    decltype(&ts3plugin_name) name;
    decltype(&ts3plugin_version) version;
    decltype(&ts3plugin_apiVersion) apiVersion;
    decltype(&ts3plugin_author) author;
    decltype(&ts3plugin_description) description;
    decltype(&ts3plugin_commandKeyword) commandKeyword;
    decltype(&ts3plugin_infoTitle) infoTitle;
    decltype(&ts3plugin_offersConfigure) offersConfigure;
    decltype(&ts3plugin_configure) configure;
    decltype(&ts3plugin_requestAutoload) requestAutoload;
    decltype(&ts3plugin_setFunctionPointers) setFunctionPointers;
    decltype(&ts3plugin_registerPluginID) registerPluginID;
    decltype(&ts3plugin_init) init;
    decltype(&ts3plugin_shutdown) shutdown;
    decltype(&ts3plugin_freeMemory) freeMemory;
    decltype(&ts3plugin_initMenus) initMenus;
    decltype(&ts3plugin_initHotkeys) initHotkeys;
    decltype(&ts3plugin_onMenuItemEvent) onMenuItemEvent;
    decltype(&ts3plugin_onHotkeyEvent) onHotkeyEvent;
    decltype(&ts3plugin_infoData) infoData;
    decltype(&ts3plugin_onEditPlaybackVoiceDataEvent) onEditPlaybackVoiceDataEvent;
    decltype(&ts3plugin_onConnectStatusChangeEvent) onConnectStatusChangeEvent;
    decltype(&ts3plugin_onClientMoveEvent) onClientMoveEvent;
    decltype(&ts3plugin_onClientMoveTimeoutEvent) onClientMoveTimeoutEvent;
    decltype(&ts3plugin_onClientKickFromServerEvent) onClientKickFromServerEvent;
    decltype(&ts3plugin_onClientBanFromServerEvent) onClientBanFromServerEvent;
};
// A slot for every entry point of the header, no more: the loader checks the names as it binds.
static_assert(sizeof(PluginExports) ==
                  sizeof kEntryPoints / sizeof kEntryPoints[0] * sizeof(decltype(&ts3plugin_init)),
              "PluginExports holds one slot per entry in kEntryPoints");

class PluginLibrary {
public:
    // Throws std::runtime_error when the file cannot be loaded or lacks an export kEntryPoints
    // does not mark optional.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const PluginExports& exports() const { return exports_; }

    // What the client does right after loading: hands over its function table and the ID.
    void handOver(const TS3Functions& table, const char* pluginID) const;

    // Loads a copy of the file made at `copy`: a plug-in of its own, with a store of its own,
    // beside any other load of the same file.
    static std::unique_ptr<PluginLibrary> loadCopy(const std::string& path,
                                                   const std::string& copy);

private:
    void* handle_ = nullptr;
    PluginExports exports_{};
};
