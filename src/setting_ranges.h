// The global settings' defaults and ranges under short names, for the tests and the fuzzers;
// setting_table.h holds them, with what each setting is.
#pragma once

#include "setting_table.h"

constexpr bool kDefaultEnabled = kSettings.pluginEnabled.byDefault;
constexpr bool kDefaultNormalize = kSettings.globalNormalize.byDefault;
constexpr float kDefaultLimiterDB = kSettings.limiterDB.byDefault;
constexpr float kDefaultNormLevelDB = kSettings.normLevelDB.byDefault;
constexpr bool kDefaultEvenLoudness = kSettings.evenLoudness.byDefault;
constexpr float kLimiterDBMin = kSettings.limiterDB.lowest,
                kLimiterDBMax = kSettings.limiterDB.highest;
constexpr float kNormLevelDBMin = kSettings.normLevelDB.lowest,
                kNormLevelDBMax = kSettings.normLevelDB.highest;
