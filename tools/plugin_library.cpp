#include "plugin_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

std::string newTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in /tmp");
    return pattern + "/";
}

PluginLibrary::PluginLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    auto resolve = [this](auto& slot, const char* name, bool required = true) {
        void* symbol = dlsym(handle_, name);
        if (!symbol && !required) return;
        if (!symbol) {
            dlclose(handle_);
            throw std::runtime_error(std::string("the plug-in lacks ") + name);
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
#define CALMCREST_RESOLVE(result, f, parameters) resolve(exports_.f, "ts3plugin_" #f);
    CALMCREST_EXPORTS(CALMCREST_RESOLVE)
#undef CALMCREST_RESOLVE
#define CALMCREST_RESOLVE_IF_THERE(result, f, parameters)                                          \
    resolve(exports_.f, "ts3plugin_" #f, false);
    CALMCREST_PRESENCE_EXPORTS(CALMCREST_RESOLVE_IF_THERE)
#undef CALMCREST_RESOLVE_IF_THERE
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

void PluginLibrary::handOver(const TS3Functions& table, const char* pluginID) const {
    exports_.setFunctionPointers(table);
    exports_.registerPluginID(pluginID);
}

std::unique_ptr<PluginLibrary> PluginLibrary::loadCopy(const std::string& path,
                                                       const std::string& copy) {
    std::filesystem::copy_file(path, copy);
    return std::make_unique<PluginLibrary>(copy);
}
