// Loads the built plug-in the way the TeamSpeak 3 client does: dlopen, then the 18 exports by name.
// Shared by the fake host of the tests, the audition tool and the benchmarks.
#pragma once

#include "calmcrest_exports.h"

#include <string>

// A pointer to each export, of the very type the plug-in defines it with.
struct PluginExports {
#define CALMCREST_EXPORT_SLOT(result, f, parameters) decltype(&ts3plugin_##f) f;
    CALMCREST_EXPORTS(CALMCREST_EXPORT_SLOT)
#undef CALMCREST_EXPORT_SLOT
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
