// Loads the built plug-in the way the TeamSpeak 3 client does: dlopen, then the exports by name,
// then the host's table and an ID handed over. Shared by the fake host of the tests, the audition
// tool and the benchmarks; the table they hand over starts from host_table.h.
#pragma once

#include "calmcrest_exports.h"

#include <memory>
#include <string>

// A new empty folder under /tmp named from `prefix`, its path ending in '/'.
std::string newTempFolder(const std::string& prefix);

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
