// Any bytes read as the configuration file: no crash, the globals and every speaker's own values
// within their ranges, and what a save writes reads back to the very same file.
#include "host.h"
#include "config_file.h"
#include "settings.h"

#include <cstdint>
#include <cstdlib>

namespace {
bool withinRange(const std::map<std::string, float>& table, float lowest, float highest) {
    for (const auto& [id, value] : table)
        if (!(value >= lowest && value <= highest)) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string saved;
    resetAllSettings();
    {
        const ChangeGuard guard;
        readConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!(limiterDB >= kLimiterDBMin && limiterDB <= kLimiterDBMax)) std::abort();
        if (!(normLevelDB >= kNormLevelDBMin && normLevelDB <= kNormLevelDBMax)) std::abort();
        if (!withinRange(persistentLimiterDBs, kLimiterDBMin, kLimiterDBMax) ||
            !withinRange(persistentNormLevelDBs, kNormLevelDBMin, kNormLevelDBMax))
            std::abort();
        saved = configText();
    }
    resetAllSettings();
    const ChangeGuard guard;
    readConfigText(saved);
    if (configText() != saved) std::abort();
    return 0;
}
