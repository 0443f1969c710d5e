// Each row of the settings' table, through the plug-in's file: the key is read and written, its
// default stands where the file names nothing, a number keeps both ends of its range and is
// held to them beyond, a legacy key is read and saved under the key, and a switch takes every
// word for on and off.
#include "fake_host.h"
#include "setting_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The value of the line `key=...` in a saved file; nothing when the save wrote no such line.
std::optional<std::string> savedValue(const std::string& file, const std::string& key) {
    for (size_t start = 0; start < file.size();) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(start, end - start);
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

struct NumberRow {
    const NumberSetting& row;
    std::string key, legacyKey;
    std::string byDefault, lowest, highest;  // as a save writes them
    std::string below, above;                // beyond the range, as a person might write them
    std::string ownPrefix, legacyOwnPrefix;
};

TEST(SettingTable, EachNumberIsReadWrittenAndHeldToItsRange) {
    const NumberRow rows[] = {
        {kSettings.limiterDB, "limiterDB", "targetLevelDB", "-10", "-30", "0", "-30.5", "0.5",
         "limiter_", "target_"},
        {kSettings.normLevelDB, "normLevelDB", "", "10", "0", "30", "-0.5", "30.5", "normlvl_", ""},
    };
    for (const NumberRow& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.row.key, r.key);
        EXPECT_EQ(r.row.legacyKey, r.legacyKey);
        EXPECT_EQ(settingText(r.row.byDefault), r.byDefault);
        EXPECT_EQ(settingText(r.row.lowest), r.lowest);
        EXPECT_EQ(settingText(r.row.highest), r.highest);
        EXPECT_EQ(r.row.ownPrefix, r.ownPrefix);
        EXPECT_EQ(r.row.legacyOwnPrefix, r.legacyOwnPrefix);

        EXPECT_EQ(savedValue(storeAfterLoading(""), r.key), r.byDefault);
        const std::string own = r.ownPrefix + "x";
        const std::pair<std::string, std::string> readAs[] = {{r.lowest, r.lowest},
                                                              {r.highest, r.highest},
                                                              {r.below, r.lowest},
                                                              {r.above, r.highest}};
        for (const auto& [written, kept] : readAs) {
            const std::string saved =
                storeAfterLoading(r.key + "=" + written + "\n" + own + "=" + written + "\n");
            EXPECT_EQ(savedValue(saved, r.key), kept) << written;
            EXPECT_EQ(savedValue(saved, own), kept) << written;
        }
        if (r.legacyKey.empty()) continue;
        const std::string saved = storeAfterLoading(r.legacyKey + "=" + r.lowest + "\n" +
                                                    r.legacyOwnPrefix + "x=" + r.highest + "\n");
        EXPECT_EQ(savedValue(saved, r.key), r.lowest);
        EXPECT_EQ(savedValue(saved, own), r.highest);
        EXPECT_EQ(savedValue(saved, r.legacyKey), std::nullopt) << "the next save renames it";
        EXPECT_EQ(savedValue(saved, r.legacyOwnPrefix + "x"), std::nullopt);
    }
}

struct SwitchRow {
    const SwitchSetting& row;
    std::string key;
    bool byDefault;
    std::optional<std::string> savedOff;  // what a save writes when off: nothing, or "0"
    std::string ownPrefix;
};

TEST(SettingTable, EachSwitchTakesEveryWordAndIsWrittenAsBefore) {
    const SwitchRow rows[] = {
        {kSettings.pluginEnabled, "pluginEnabled", true, "0", ""},
        {kSettings.globalNormalize, "globalNormalize", true, "0", "norm_"},
        {kSettings.evenLoudness, "evenLoudness", false, std::nullopt, ""},
    };
    const char* const onWords[] = {"1", "true", "yes", "on", "TRUE", "Yes", " on "};
    const char* const offWords[] = {"0", "false", "no", "off", "FALSE", "No", " off "};
    for (const SwitchRow& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.row.key, r.key);
        EXPECT_EQ(r.row.byDefault, r.byDefault);
        EXPECT_EQ(r.row.ownPrefix, r.ownPrefix);

        const std::optional<std::string> on = "1";
        EXPECT_EQ(savedValue(storeAfterLoading(""), r.key), r.byDefault ? on : r.savedOff);
        const std::string own = r.ownPrefix + "x";
        for (const bool switchedOn : {true, false}) {
            for (const char* word : switchedOn ? onWords : offWords) {
                // Each word laid over the other state, so that the line is what sets it.
                const std::string saved =
                    storeAfterLoading(r.key + "=" + (switchedOn ? "0" : "1") + "\n" + r.key + "=" +
                                      word + "\n" + (r.ownPrefix.empty() ? "" : own + "=" + word));
                EXPECT_EQ(savedValue(saved, r.key), switchedOn ? on : r.savedOff) << word;
                if (!r.ownPrefix.empty()) {
                    EXPECT_EQ(savedValue(saved, own), switchedOn ? "1" : "0") << word;
                }
            }
        }
    }
}

}  // namespace
