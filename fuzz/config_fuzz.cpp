// Any bytes read as the configuration file: no crash, the globals and every speaker's own values
// within their ranges, and what a save writes reads back, usable, to the very same file.
#include "host.h"
#include "config_file.h"
#include "setting_table.h"
#include "settings.h"

#include <cstdint>
#include <cstdlib>

namespace {
bool withinRange(const IdentityTable<float>& table, float lowest, float highest) {
    for (const auto& [id, value] : table)
        if (!(value >= lowest && value <= highest)) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ParsedConfig parsed =
        parseConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
    const ConfigValues& v = parsed.values;
    if (!(v.limiterDB >= kSettings.limiterDB.lowest && v.limiterDB <= kSettings.limiterDB.highest))
        std::abort();
    if (!(v.normLevelDB >= kSettings.normLevelDB.lowest &&
          v.normLevelDB <= kSettings.normLevelDB.highest))
        std::abort();
    if (!withinRange(v.limiters, kSettings.limiterDB.lowest, kSettings.limiterDB.highest) ||
        !withinRange(v.normLevels, kSettings.normLevelDB.lowest, kSettings.normLevelDB.highest))
        std::abort();
    const std::string saved = configText(v);
    const ParsedConfig again = parseConfigText(saved);
    if (!again.unusable.empty() || configText(again.values) != saved) std::abort();
    return 0;
}
