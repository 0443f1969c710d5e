// The five global settings, one row each, as a filter lists its properties: the file's key and
// the one it is also read under, the default, the range a number is held to, the words a switch
// is read as, and the key prefix of a person's own value where there is one. Read by the store's
// defaults, the file's reader and writer, the dialogs and the audition tool's help. No state.
#pragma once

#include <string_view>

// The words a switch is read as, in any letter case, and the ones a save writes.
struct SwitchWords {
    std::string_view on[4];
    std::string_view off[4];
    std::string_view writtenOn, writtenOff;
};
constexpr SwitchWords kSwitchWords{{"1", "true", "yes", "on"},
                                   {"0", "false", "no", "off"},
                                   "1",
                                   "0"};

struct SwitchSetting {
    std::string_view key;
    bool byDefault;
    bool writtenWhenOff;         // false: the line is written only when on
    std::string_view ownPrefix;  // a person's own switch: the prefix, then the identifier
    const SwitchWords* words;
};

// A number read beyond its range is held to the nearer end, a person's own too; the dialogs'
// sliders offer the whole numbers of the range.
struct NumberSetting {
    std::string_view key;
    std::string_view legacyKey;  // read as the key is, never written: the next save renames it
    float byDefault;
    float lowest, highest;
    std::string_view unit;
    std::string_view ownPrefix;  // a person's own number: the prefix, then the identifier
    std::string_view legacyOwnPrefix;
};

// In the order a save writes them. Each is named as its key, as the store's variable is.
struct GlobalSettings {
    SwitchSetting pluginEnabled;
    SwitchSetting globalNormalize;
    NumberSetting limiterDB;
    NumberSetting normLevelDB;
    SwitchSetting evenLoudness;
};

constexpr GlobalSettings kSettings{
    // Off: every block plays untouched.
    {"pluginEnabled", true, true, {}, &kSwitchWords},
    // Off: the gain only attenuates, lifting no quiet speaker.
    {"globalNormalize", true, true, "norm_", &kSwitchWords},
    // The ceiling, in dBFS, that no block played goes above.
    {"limiterDB", "targetLevelDB", -10.0f, -30.0f, 0.0f, "dBFS", "limiter_", "target_"},
    // The boost: how far, in dB, the gain may lift a quiet speaker above 1.
    {"normLevelDB", {}, 10.0f, 0.0f, 30.0f, "dB", "normlvl_", {}},
    // The way every speaker is leveled: the first (off, the default) or with even loudness (on);
    // off, the file is as it always was.
    {"evenLoudness", false, false, {}, &kSwitchWords},
};

// A person's ignore mark has no global setting: the prefix, then the identifier, set to a switch.
constexpr std::string_view kIgnorePrefix = "ignore_";
