// The configuration file's keys, for the plug-in that reads and writes them and for the audition
// tool that reads a speaker's own ceiling from a saved file.
#pragma once

#include <string_view>

// The file's keys. The two legacy ones are read, never written: the next save turns them into
// the current names.
constexpr std::string_view kKeyEnabled = "pluginEnabled";
constexpr std::string_view kKeyNormalize = "globalNormalize";
constexpr std::string_view kKeyLimiter = "limiterDB";
constexpr std::string_view kKeyLegacyLimiter = "targetLevelDB";
constexpr std::string_view kKeyNormLevel = "normLevelDB";
constexpr std::string_view kPrefixIgnore = "ignore_";
constexpr std::string_view kPrefixLimiter = "limiter_";
constexpr std::string_view kPrefixLegacyLimiter = "target_";
constexpr std::string_view kPrefixNormLevel = "normlvl_";
constexpr std::string_view kPrefixNormEnable = "norm_";
