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

std::string getConfigFilePath() { return hostConfigFolder() + kConfigFileName; }

bool readSwitch(std::string_view value) { return value == "1" || value == "true"; }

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

// Lays one line of the file over the store. The caller holds both guards.
void applyConfigLine(std::string_view line) {
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    const size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    auto setNumber = [value](float& item) {
        if (const auto number = readNumber(value)) item = *number;
    };
    auto setEntry = [value](std::map<std::string, float>& table, std::string_view id) {
        if (const auto number = readNumber(value)) table[std::string(id)] = *number;
    };
    auto withPrefix = [key](std::string_view prefix, std::string_view& id) {
        if (key.substr(0, prefix.size()) != prefix) return false;
        id = key.substr(prefix.size());
        return true;
    };

    std::string_view id;
    if (key == kKeyEnabled) {
        pluginEnabled = readSwitch(value);
    } else if (key == kKeyNormalize) {
        globalNormalize = readSwitch(value);
    } else if (key == kKeyLimiter || key == kKeyLegacyLimiter) {
        setNumber(limiterDB);
    } else if (key == kKeyNormLevel) {
        setNumber(normLevelDB);
    } else if (withPrefix(kPrefixIgnore, id)) {
        if (readSwitch(value)) persistentIgnored.emplace(id);
    } else if (withPrefix(kPrefixLimiter, id) || withPrefix(kPrefixLegacyLimiter, id)) {
        setEntry(persistentLimiterDBs, id);
    } else if (withPrefix(kPrefixNormLevel, id)) {
        setEntry(persistentNormLevelDBs, id);
    } else if (withPrefix(kPrefixNormEnable, id)) {
        persistentNormEnableOverrides[std::string(id)] = readSwitch(value);
    }
}

// Lays a whole file's text over the store, then forces the globals into their ranges. The caller
// holds both guards.
void readConfigText(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files edited with Windows tools end their lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        applyConfigLine(line);
        start = end + 1;
    }
    if (limiterDB < kLimiterDBMin) limiterDB = kLimiterDBMin;
    else if (limiterDB > kLimiterDBMax) limiterDB = kLimiterDBMax;
    if (normLevelDB < kNormLevelDBMin) normLevelDB = kNormLevelDBMin;
    else if (normLevelDB > kNormLevelDBMax) normLevelDB = kNormLevelDBMax;
}

// The whole file as the store stands. The caller holds editMutex, under which nothing it reads
// can change.
std::string configText() {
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
// aside: no save may replace it until the next start. Guarded by editMutex.
bool unreadFileKept = false;

struct LoadResult {
    enum Outcome { Read, Missing, MovedAside, KeptUnread } outcome = Missing;
    std::string path;
    std::string reason;   // why the file could not be read
    std::string movedTo;  // where it went, when moved aside
};

// A file that could not be read is never overwritten: it is moved aside under a name that says
// so, that saving may go on; where that is not possible it stays, and nothing is saved.
LoadResult setAsideUnreadFile(LoadResult result, bool regularFile) {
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
LoadResult loadConfig() {
    LoadResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    unreadFileKept = false;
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
    bool saved = false;
    std::string path;
    std::string reason;  // why not, when not saved
};

// Rewrites the file from the store. The voice path goes on meanwhile: the text is built and
// written under editMutex alone. Whatever fails, the previous file stays as it was.
SaveResult saveConfig() {
    SaveResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    if (unreadFileKept) {
        result.reason = "the file there could not be read at start and is kept as it was";
        return result;
    }
    result.reason = durable::replaceFile(result.path, configText());
    result.saved = result.reason.empty();
    return result;
}

}  // namespace
