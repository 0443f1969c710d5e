// Text from outside, such as a nickname, put into what the client reads as BBCode (its info frame
// and its chat tab) so that it shows as the text it is. Part of plugin.cpp.
#pragma once

#include <string>
#include <string_view>

namespace {

// A tag opens only where its name follows '[' at once: a zero-width space (U+200B) after each '['
// keeps every tag in the text from being one, and the text looks the same. Text without '[' is
// returned byte for byte.
inline std::string asPlainText(std::string_view text) {
    constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        shown += c;
        if (c == '[') shown += kZeroWidthSpace;
    }
    return shown;
}

}  // namespace
