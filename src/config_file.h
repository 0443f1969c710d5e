// The configuration file: key=value lines in the host's configuration folder that carry the
// global settings and the persistent tables across restarts. Part of plugin.cpp (the fuzzers
// build their own copy); its state is file-local.
#pragma once

#include "durable_file.h"
#include "host.h"
#include "config_keys.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace {

constexpr const char* kConfigFileName = "Calmcrest.ini";

// Empty when the host names no folder: a bare file name would land wherever the client runs.
std::string getConfigFilePath() {
    const std::string folder = hostConfigFolder();
    return folder.empty() ? std::string() : folder + kConfigFileName;
}

// Blanks around a key, an '=' or a value are the hand-editor's, not the setting's.
std::string_view trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a')
                                                          : text[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// On or off as a person would write it; nothing for any other value, which leaves the setting.
std::optional<bool> readSwitch(std::string_view value) {
    value = trimBlanks(value);
    for (const char* on : {"1", "true", "yes", "on"})
        if (equalsIgnoringCase(value, on)) return true;
    for (const char* off : {"0", "false", "no", "off"})
        if (equalsIgnoringCase(value, off)) return false;
    return std::nullopt;
}

// The C library reads and writes numbers with the locale's decimal point; these run its
// conversions in the "C" locale, on the calling thread only.
#if defined(_WIN32)
inline _locale_t cLocale() {
    static const _locale_t c = _create_locale(LC_ALL, "C");
    return c;
}
inline float cReadFloat(const char* text, char** end) { return _strtof_l(text, end, cLocale()); }
inline int cWriteFloat(char* text, size_t size, float value) {
    return _snprintf_l(text, size, "%.6g", cLocale(), static_cast<double>(value));
}
#else
template <typename Conversion>
auto inCLocale(Conversion conversion) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    const locale_t previous = uselocale(c);
    const auto result = conversion();
    uselocale(previous);
    return result;
}
inline float cReadFloat(const char* text, char** end) {
    return inCLocale([&] { return std::strtof(text, end); });
}
inline int cWriteFloat(char* text, size_t size, float value) {
    return inCLocale(
        [&] { return std::snprintf(text, size, "%.6g", static_cast<double>(value)); });
}
#endif

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The longest leading hexadecimal number after "0x", which starts with a digit or with a point
// and a digit, rounded once to the nearest float (ties to even, below the smallest float too);
// nullopt beyond the float range. Ours, since glibc's strtof rounds some of them wrongly there
// (0x1.000001p-150 to zero).
std::optional<float> readHexNumber(std::string_view text) {
    uint64_t mantissa = 0;   // the first 60 and more bits, exact
    bool sticky = false;     // a bit beyond them is set
    long long exponent = 0;  // the value is mantissa * 2^exponent
    size_t i = 0;
    auto take = [&](int d, bool fraction) {
        if (mantissa >> 60 == 0) {
            mantissa = mantissa * 16 + static_cast<uint64_t>(d);
            if (fraction) exponent -= 4;
        } else {
            sticky = sticky || d != 0;
            if (!fraction) exponent += 4;
        }
    };
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) take(hexDigit(text[i]), false);
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && hexDigit(text[i]) >= 0; ++i) take(hexDigit(text[i]), true);
    if (i + 1 < text.size() && (text[i] == 'p' || text[i] == 'P')) {
        size_t j = i + 1;
        const bool down = text[j] == '-';
        if (text[j] == '+' || text[j] == '-') ++j;
        long long power = 0;
        // Held far beyond any float, and beyond what the digits of the longest file can offset.
        for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j)
            if (power < 1000000000000) power = power * 10 + (text[j] - '0');
        exponent += down ? -power : power;
    }
    if (mantissa == 0) return 0.0f;

    while (mantissa >> 63 == 0) {
        mantissa <<= 1;
        --exponent;
    }
    const long long top = exponent + 63;  // the power of two of the leading bit
    if (top > 127) return std::nullopt;
    const long long kept = std::min(24LL, top + 150);  // a float's bits here, fewer if subnormal
    if (kept < 0) return 0.0f;
    const int dropped = static_cast<int>(64 - kept);
    uint64_t value = dropped == 64 ? 0 : mantissa >> dropped;
    const uint64_t rest = dropped == 64 ? mantissa : mantissa & ((uint64_t{1} << dropped) - 1);
    const uint64_t half = uint64_t{1} << (dropped - 1);
    if (rest > half || (rest == half && (sticky || (value & 1)))) ++value;
    const float number = std::ldexp(static_cast<float>(value), static_cast<int>(top - kept + 1));
    if (std::isinf(number)) return std::nullopt;
    return number;
}

// The longest leading floating-point number, whatever the user's locale. Not-a-number and values
// beyond the float range are refused, so the line is passed over.
std::optional<float> readNumber(std::string_view value) {
    size_t i = value.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos) return std::nullopt;
    bool negative = false;
    if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
    const std::string_view rest = value.substr(i);
    // The C reader would skip more white space and take a second sign here.
    if (rest.empty() || rest.find_first_of("+- \t\n\v\f\r") == 0) return std::nullopt;

    std::optional<float> number;
    if (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        const std::string_view digits = rest.substr(2);
        const bool hex = !digits.empty() && (hexDigit(digits[0]) >= 0 ||
                                             (digits[0] == '.' && digits.size() > 1 &&
                                              hexDigit(digits[1]) >= 0));
        number = hex ? readHexNumber(digits) : 0.0f;  // else only the "0" is a number
    } else {
        const std::string text(rest);  // the C reader wants a terminated string
        char* end = nullptr;
        errno = 0;
        const float read = cReadFloat(text.c_str(), &end);
        // A value too small for a float reads as the nearest float; only overflow is refused.
        if (end != text.c_str() && !(errno == ERANGE && std::isinf(read))) number = read;
    }
    if (!number || std::isnan(*number)) return std::nullopt;
    return negative ? -*number : *number;
}

// "%g" with 6 significant digits, whatever the user's locale.
std::string writeNumber(float value) {
    char text[32] = {};
    cWriteFloat(text, sizeof text, value);
    return text;
}

// A number within a range; the ends stand for anything beyond them, infinities included.
float clampTo(float value, float lowest, float highest) {
    return value < lowest ? lowest : value > highest ? highest : value;
}

// Lays one line of the file over the store.
void applyConfigLine(std::string_view line) REQUIRES(editMutex, storeMutex) {
    line = trimBlanks(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    const size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trimBlanks(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 1);

    auto setNumber = [value](float& item) {
        if (const auto number = readNumber(value)) item = *number;
    };
    auto setSwitch = [value](bool& item) {
        if (const auto on = readSwitch(value)) item = *on;
    };
    // A speaker's own values are held to the ranges of the global ones.
    auto setEntry = [value](std::map<std::string, float>& table, std::string_view id,
                            float lowest, float highest) {
        if (const auto number = readNumber(value))
            table[std::string(id)] = clampTo(*number, lowest, highest);
    };
    auto withPrefix = [key](std::string_view prefix, std::string_view& id) {
        if (key.substr(0, prefix.size()) != prefix) return false;
        id = key.substr(prefix.size());
        return true;
    };

    std::string_view id;
    if (key == kKeyEnabled) {
        setSwitch(pluginEnabled);
    } else if (key == kKeyNormalize) {
        setSwitch(globalNormalize);
    } else if (key == kKeyLimiter || key == kKeyLegacyLimiter) {
        setNumber(limiterDB);
    } else if (key == kKeyNormLevel) {
        setNumber(normLevelDB);
    } else if (withPrefix(kPrefixIgnore, id)) {
        if (const auto on = readSwitch(value)) {
            if (*on) persistentIgnored.emplace(id);
            else persistentIgnored.erase(std::string(id));
        }
    } else if (withPrefix(kPrefixLimiter, id) || withPrefix(kPrefixLegacyLimiter, id)) {
        setEntry(persistentLimiterDBs, id, kLimiterDBMin, kLimiterDBMax);
    } else if (withPrefix(kPrefixNormLevel, id)) {
        setEntry(persistentNormLevelDBs, id, kNormLevelDBMin, kNormLevelDBMax);
    } else if (withPrefix(kPrefixNormEnable, id)) {
        if (const auto on = readSwitch(value)) persistentNormEnableOverrides[std::string(id)] = *on;
    }
}

// Lays a whole file's text over the store, then forces the globals into their ranges.
void readConfigText(std::string_view text) REQUIRES(editMutex, storeMutex) {
    // Some editors on Windows begin a UTF-8 file with a byte-order mark.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files edited with Windows tools end their lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        applyConfigLine(line);
        start = end + 1;
    }
    limiterDB = clampTo(limiterDB, kLimiterDBMin, kLimiterDBMax);
    normLevelDB = clampTo(normLevelDB, kNormLevelDBMin, kNormLevelDBMax);
}

// The whole file as the store stands. Under editMutex nothing it reads can change.
std::string configText() REQUIRES(editMutex) {
    readingUnderEditAlone();
    std::string text;
    auto line = [&text](std::string_view key, std::string_view id, std::string_view value) {
        text.append(key).append(id).append("=").append(value).append("\n");
    };
    line(kKeyEnabled, "", pluginEnabled ? "1" : "0");
    line(kKeyNormalize, "", globalNormalize ? "1" : "0");
    line(kKeyLimiter, "", writeNumber(limiterDB));
    line(kKeyNormLevel, "", writeNumber(normLevelDB));
    for (const auto& id : persistentIgnored) line(kPrefixIgnore, id, "1");
    for (const auto& [id, db] : persistentLimiterDBs) line(kPrefixLimiter, id, writeNumber(db));
    for (const auto& [id, db] : persistentNormLevelDBs) line(kPrefixNormLevel, id, writeNumber(db));
    for (const auto& [id, on] : persistentNormEnableOverrides)
        line(kPrefixNormEnable, id, on ? "1" : "0");
    return text;
}

// ---- Reading at start, saving after every change ----

// Far beyond any settings file: a million remembered speakers take about 40 MiB.
constexpr size_t kLargestConfigFile = 64u << 20;

// Set at start when a file stood at the path that could not be read and could not be moved
// aside: no save may replace it until the next start.
bool unreadFileKept GUARDED_BY(editMutex) = false;

struct LoadResult {
    enum Outcome { Read, Missing, MovedAside, KeptUnread } outcome = Missing;
    std::string path;
    std::string reason;   // why the file could not be read
    std::string movedTo;  // where it went, when moved aside
};

// A file that could not be read is never overwritten: it is moved aside under a name that says
// so, that saving may go on; where that is not possible it stays, and nothing is saved.
LoadResult setAsideUnreadFile(LoadResult result, bool regularFile) REQUIRES(editMutex) {
    if (regularFile) {
        for (int n = 1; n < 100; ++n) {
            const std::string aside =
                result.path + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
            if (durable::exists(aside)) continue;
            if (durable::renameAside(result.path, aside).empty()) {
                result.outcome = LoadResult::MovedAside;
                result.movedTo = aside;
                return result;
            }
            break;
        }
    }
    unreadFileKept = true;
    result.outcome = LoadResult::KeptUnread;
    return result;
}

// Reads the file over the store, once at start. A missing file changes nothing; an unreadable
// one changes nothing and is set aside.
LoadResult loadConfig() EXCLUDES(editMutex, storeMutex) {
    LoadResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    unreadFileKept = false;
    if (result.path.empty()) return result;
    durable::ReadResult file = durable::readSmallFile(result.path, kLargestConfigFile);
    if (file.kind == durable::ReadResult::Missing) return result;
    if (file.kind == durable::ReadResult::Unreadable) {
        result.reason = file.reason;
        return setAsideUnreadFile(result, file.regularFile);
    }
    // The client starts a plug-in before it plays any voice through it, so no block waits here.
    const StoreGuard guard;
    readConfigText(file.text);
    result.outcome = LoadResult::Read;
    return result;
}

struct SaveResult {
    // SavedUnconfirmed: the file holds the change, but the disk did not confirm the replacement,
    // so a power cut may still take it. NotSaved: the previous file is whole.
    enum Outcome { Saved, SavedUnconfirmed, NotSaved } outcome = NotSaved;
    std::string path;
    std::string reason;  // why not saved, or why not confirmed
};

// Rewrites the file from the store. The voice path goes on meanwhile: the text is built and
// written under editMutex alone. Whatever fails before the file is replaced, the previous file
// stays as it was.
SaveResult saveConfig() EXCLUDES(editMutex, storeMutex) {
    SaveResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    if (!pluginRunning) {
        result.reason = "Calmcrest is not running";
        return result;
    }
    if (result.path.empty()) {
        result.reason = "the client names no settings folder";
        return result;
    }
    if (unreadFileKept) {
        result.reason = "the file there could not be read at start and is kept as it was";
        return result;
    }
    durable::ReplaceResult replaced = durable::replaceFile(result.path, configText());
    result.reason = std::move(replaced.reason);
    if (replaced.outcome == durable::ReplaceResult::Replaced) result.outcome = SaveResult::Saved;
    if (replaced.outcome == durable::ReplaceResult::Unconfirmed)
        result.outcome = SaveResult::SavedUnconfirmed;
    return result;
}

}  // namespace
