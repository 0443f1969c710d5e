#include "plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <type_traits>

PluginLibrary::PluginLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    auto resolve = [this](auto& slot, const char* name) {
        void* symbol = dlsym(handle_, name);
        if (!symbol) {
            dlclose(handle_);
            throw std::runtime_error(std::string("the plug-in lacks ") + name);
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    PluginExports& p = exports_;
    resolve(p.name, "ts3plugin_name");
    resolve(p.version, "ts3plugin_version");
    resolve(p.apiVersion, "ts3plugin_apiVersion");
    resolve(p.author, "ts3plugin_author");
    resolve(p.description, "ts3plugin_description");
    resolve(p.setFunctionPointers, "ts3plugin_setFunctionPointers");
    resolve(p.init, "ts3plugin_init");
    resolve(p.shutdown, "ts3plugin_shutdown");
    resolve(p.offersConfigure, "ts3plugin_offersConfigure");
    resolve(p.configure, "ts3plugin_configure");
    resolve(p.registerPluginID, "ts3plugin_registerPluginID");
    resolve(p.commandKeyword, "ts3plugin_commandKeyword");
    resolve(p.infoTitle, "ts3plugin_infoTitle");
    resolve(p.freeMemory, "ts3plugin_freeMemory");
    resolve(p.requestAutoload, "ts3plugin_requestAutoload");
    resolve(p.initMenus, "ts3plugin_initMenus");
    resolve(p.onMenuItemEvent, "ts3plugin_onMenuItemEvent");
    resolve(p.onEditPlaybackVoiceDataEvent, "ts3plugin_onEditPlaybackVoiceDataEvent");
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }
