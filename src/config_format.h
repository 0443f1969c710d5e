// The configuration file's format: its name, how a line splits and how numbers and switches
// are read and written (the keys are setting_table.h's). Shared by the plug-in and by the audition
// tool, which writes the plug-in a file and reads back what it saved; no store, no host.
#pragma once

#include "setting_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <charconv>
#include <cstring>
#include <system_error>
#else
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

constexpr const char* kConfigFileName = "Calmcrest.ini";

// Blanks around a key, an '=' or a value are the hand-editor's, not the setting's.
inline std::string_view trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

inline bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// On or off as a person would write it; nothing for any other value, which leaves the setting.
inline std::optional<bool> readSwitch(std::string_view value) {
    value = trimBlanks(value);
    for (const std::string_view on : kSwitchWords.on)
        if (equalsIgnoringCase(value, on)) return true;
    for (const std::string_view off : kSwitchWords.off)
        if (equalsIgnoringCase(value, off)) return false;
    return std::nullopt;
}

// The C library reads and writes numbers with the locale's decimal point; these convert as its
// strtof and "%.6g" do in the "C" locale, whatever the locale of the calling thread.
#if defined(_WIN32)
// Whether a decimal number beyond the float range lies below 1 (so rounds to zero) rather than
// above the largest float: by the place of its first digit that is not 0, and its exponent.
inline bool belowOne(const char* text, const char* end) {
    const char* c = text;
    while (c < end && *c == '0') ++c;
    long long place = -1;  // of the first digit that is not 0: 0 for the units, -1 for tenths
    for (; c < end && *c >= '0' && *c <= '9'; ++c) ++place;
    if (place < 0 && c < end && *c == '.')
        for (++c; c < end && *c == '0'; ++c) --place;
    while (c < end && ((*c >= '0' && *c <= '9') || *c == '.')) ++c;
    long long exponent = 0;
    if (c < end && (*c == 'e' || *c == 'E')) {
        const bool down = c + 1 < end && c[1] == '-';
        for (c += c + 1 < end && (c[1] == '-' || c[1] == '+') ? 2 : 1; c < end; ++c)
            if (exponent < 1000000000000) exponent = exponent * 10 + (*c - '0');
        if (down) exponent = -exponent;
    }
    return place + exponent < 0;
}
// MSVC and MinGW-w64 both have the C++17 conversions, which never look at the locale (MinGW-w64
// has no _strtof_l). Where strtof gives the nearest float to a value too small for one, they
// give none: that is zero.
inline float cReadFloat(const char* text, char** end) {
    float value = 0.0f;
    const std::from_chars_result r = std::from_chars(text, text + std::strlen(text), value);
    *end = const_cast<char*>(r.ec == std::errc::invalid_argument ? text : r.ptr);
    if (r.ec == std::errc::result_out_of_range) {
        if (belowOne(text, r.ptr)) return 0.0f;
        errno = ERANGE;
        return HUGE_VALF;
    }
    return value;
}
inline int cWriteFloat(char* text, size_t size, float value) {
    const std::to_chars_result r =
        std::to_chars(text, text + size - 1, value, std::chars_format::general, 6);
    *r.ptr = '\0';
    return static_cast<int>(r.ptr - text);
}
#else
template <typename Conversion>
inline auto inCLocale(Conversion conversion) {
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
    return inCLocale([&] { return std::snprintf(text, size, "%.6g", static_cast<double>(value)); });
}
#endif

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The longest leading hexadecimal number after "0x", which starts with a digit or with a point
// and a digit, rounded once to the nearest float (ties to even, below the smallest float too);
// nullopt beyond the float range. Ours, since glibc's strtof rounds some of them wrongly there
// (0x1.000001p-150 to zero).
inline std::optional<float> readHexNumber(std::string_view text) {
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

// The longest leading floating-point number, whatever the user's locale. Not-a-number and finite
// values beyond the float range are refused, so the line is passed over; an infinity written out
// reads as one, for the range it is held to.
inline std::optional<float> readNumber(std::string_view value) {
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
        const bool hex = !digits.empty() &&
                         (hexDigit(digits[0]) >= 0 ||
                          (digits[0] == '.' && digits.size() > 1 && hexDigit(digits[1]) >= 0));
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
inline std::string writeNumber(float value) {
    char text[32] = {};
    cWriteFloat(text, sizeof text, value);
    return text;
}

// One line as key and value, or nothing for a blank line, a comment or a line without '='. The
// key ends at the last '=': unique identifiers are base64 and may end in '=' themselves, while no
// value holds one.
inline std::optional<std::pair<std::string_view, std::string_view>> splitConfigLine(
    std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return std::nullopt;
    const size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::make_pair(trimBlanks(line.substr(0, eq)), line.substr(eq + 1));
}

// One line as the plug-in writes it: the key (a prefix and an identifier, or a global's name),
// '=', the value.
inline void appendConfigLine(std::string& text, std::string_view key, std::string_view id,
                             std::string_view value) {
    text.append(key).append(id).append("=").append(value).append("\n");
}
