/*
 * Opens the plug-in with dlopen and fills a table of typed function pointers by name, so that
 * callers use its exports as plain calls. Construction either ends with the whole table checked
 * against kEntryPoints or throws with the library closed again. The pointers lead into the loaded
 * image, so they hold only while the PluginLibrary that gave them lives.
 */
#include "plugin_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

std::string newTempFolder(const std::string& prefix) {
    // mkdtemp overwrites the six X's in place and needs them last, so the slash is added only
    // afterwards.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in /tmp");
    return pattern + "/";
}

PluginLibrary::PluginLibrary(const std::string& path) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps one copy's exports from resolving symbols for libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    // Every entry point's slot, by its name in the header's table; an entry of the table left
    // without a slot here is found at the first load.
    constexpr size_t count = sizeof kEntryPoints / sizeof kEntryPoints[0];
    bool bound[count] = {};
    auto bind = [this, &bound](auto& slot, const char* name) {
        size_t i = 0;
        while (i < count && std::strcmp(kEntryPoints[i].name, name) != 0) ++i;
        if (i == count) throw std::logic_error(std::string("not an entry point: ") + name);
        // Marked before the lookup: an absent optional export still counts as having a slot, which
        // keeps its initial null.
        bound[i] = true;
        const EntryPoint* entry = &kEntryPoints[i];
        void* symbol = dlsym(handle_, name);
        if (!symbol && entry->optional) return;
        if (!symbol) throw std::runtime_error(std::string("the plug-in lacks ") + name);
        // `slot` is a reference, so decltype names a reference type; stripped of it, the cast
        // gives the slot's own pointer type.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    try {
        bind(exports_.name, "ts3plugin_name");
        bind(exports_.version, "ts3plugin_version");
        bind(exports_.apiVersion, "ts3plugin_apiVersion");
        bind(exports_.author, "ts3plugin_author");
        bind(exports_.description, "ts3plugin_description");
        bind(exports_.commandKeyword, "ts3plugin_commandKeyword");
        bind(exports_.infoTitle, "ts3plugin_infoTitle");
        bind(exports_.offersConfigure, "ts3plugin_offersConfigure");
        bind(exports_.configure, "ts3plugin_configure");
        bind(exports_.requestAutoload, "ts3plugin_requestAutoload");
        bind(exports_.setFunctionPointers, "ts3plugin_setFunctionPointers");
        bind(exports_.registerPluginID, "ts3plugin_registerPluginID");
        bind(exports_.init, "ts3plugin_init");
        bind(exports_.shutdown, "ts3plugin_shutdown");
        bind(exports_.freeMemory, "ts3plugin_freeMemory");
        bind(exports_.initMenus, "ts3plugin_initMenus");
        bind(exports_.initHotkeys, "ts3plugin_initHotkeys");
        bind(exports_.onMenuItemEvent, "ts3plugin_onMenuItemEvent");
        bind(exports_.onHotkeyEvent, "ts3plugin_onHotkeyEvent");
        bind(exports_.infoData, "ts3plugin_infoData");
        bind(exports_.onEditPlaybackVoiceDataEvent, "ts3plugin_onEditPlaybackVoiceDataEvent");
        bind(exports_.onConnectStatusChangeEvent, "ts3plugin_onConnectStatusChangeEvent");
        bind(exports_.onClientMoveEvent, "ts3plugin_onClientMoveEvent");
        bind(exports_.onClientMoveTimeoutEvent, "ts3plugin_onClientMoveTimeoutEvent");
        bind(exports_.onClientKickFromServerEvent, "ts3plugin_onClientKickFromServerEvent");
        bind(exports_.onClientBanFromServerEvent, "ts3plugin_onClientBanFromServerEvent");
        for (size_t i = 0; i < count; ++i)
            if (!bound[i])
                throw std::logic_error(std::string("no slot for ") + kEntryPoints[i].name);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the handle is released
        // here.
        dlclose(handle_);
        throw;
    }
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

void PluginLibrary::handOver(const TS3Functions& table, const char* pluginID) const {
    exports_.setFunctionPointers(table);
    exports_.registerPluginID(pluginID);
}

std::unique_ptr<PluginLibrary> PluginLibrary::loadCopy(const std::string& path,
                                                       const std::string& copy) {
    // dlopen knows a file already loaded by its inode and would return the same handle, sharing
    // its globals; a copy has its own. copy_file throws if `copy` already exists.
    std::filesystem::copy_file(path, copy);
    return std::make_unique<PluginLibrary>(copy);
}
