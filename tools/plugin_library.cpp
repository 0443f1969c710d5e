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
#define CALMCREST_RESOLVE(result, f, parameters) resolve(exports_.f, "ts3plugin_" #f);
    CALMCREST_EXPORTS(CALMCREST_RESOLVE)
#undef CALMCREST_RESOLVE
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }
