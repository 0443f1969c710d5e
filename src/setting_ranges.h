// The global settings' defaults and the ranges they are held to: the file's reading clamps to
// them, and the dialogs and the audition tool offer them.
#pragma once

constexpr bool kDefaultEnabled = true;
constexpr bool kDefaultNormalize = true;
constexpr float kDefaultLimiterDB = -10.0f;   // ceiling, dBFS
constexpr float kDefaultNormLevelDB = 10.0f;  // boost, dB
constexpr bool kDefaultEvenLoudness = false;  // the first way of leveling stays the default
constexpr float kLimiterDBMin = -30.0f, kLimiterDBMax = 0.0f;
constexpr float kNormLevelDBMin = 0.0f, kNormLevelDBMax = 30.0f;
