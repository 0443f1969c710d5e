/*
 * Makes text fit for a terminal and measures it in columns instead of bytes. pieces does the work:
 * it cuts the text into characters or visible escapes, each with its width, and the public
 * functions join, count or shorten those pieces. Because they share it, a width from columnsOf
 * agrees with what shown returns.
 */
#include "shown.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <locale.h>
#include <vector>

namespace {

// The text's characters once shown, each with its columns.
struct Piece {
    std::string text;
    int columns;
};

// wcwidth answers for the calling thread's character type; the tool runs in the C locale.
class Utf8Locale {
public:
    // If the locale cannot be made, the thread keeps the one it has and the destructor does
    // nothing.
    Utf8Locale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~Utf8Locale() {
        if (!utf8_) return;
        // The thread must leave the locale before it is freed; freeing one still in use is
        // undefined.
        uselocale(previous_);
        freelocale(utf8_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = nullptr;
};

std::string hex(int digits, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, digits == 2 ? "\\x%02x" : "\\u%04x", value);
    return text;
}

std::vector<Piece> pieces(const std::string& text) {
    const Utf8Locale utf8;
    std::vector<Piece> out;
    std::mbstate_t state{};
    for (size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        // Handled before decoding, so a zero byte becomes \x00 and never reaches mbrtowc, which
        // would report it as length 0.
        if (byte < 0x20 || byte == 0x7F) {
            const std::string e = byte == '\n'   ? "\\n"
                                  : byte == '\t' ? "\\t"
                                  : byte == '\r' ? "\\r"
                                                 : hex(2, byte);
            out.push_back({e, static_cast<int>(e.size())});
            ++at;
            continue;
        }
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
        // mbrtowc reports invalid and incomplete sequences as huge values, (size_t)-1 and -2, so
        // one comparison catches both. The state is reset because it is unusable after either.
        if (n == 0 || n > text.size() - at) {  // not UTF-8: the byte alone
            state = {};
            out.push_back({hex(2, byte), 4});
            ++at;
            continue;
        }
        if (wc >= 0x80 && wc < 0xA0) {
            out.push_back({hex(4, static_cast<unsigned>(wc)), 6});
        } else {
            const int w = wcwidth(wc);
            // Combining marks count 0 and wide characters 2; a character wcwidth rejects counts as
            // 1.
            out.push_back({text.substr(at, n), w < 0 ? 1 : w});
        }
        at += n;
    }
    return out;
}

}  // namespace

std::string shown(const std::string& text) {
    std::string out;
    for (const Piece& p : pieces(text)) out += p.text;
    return out;
}

int columnsOf(const std::string& text) {
    int columns = 0;
    for (const Piece& p : pieces(text)) columns += p.columns;
    return columns;
}

// Cuts only between pieces, so no escape or multi-byte character is split. Expects at least one
// column.
std::string fitted(const std::string& text, int columns) {
    const std::vector<Piece> all = pieces(text);
    int total = 0;
    for (const Piece& p : all) total += p.columns;
    std::string out;
    if (total <= columns) {
        for (const Piece& p : all) out += p.text;
        return out + std::string(static_cast<size_t>(columns - total), ' ');
    }
    // The start gets the odd column; the ellipsis takes one.
    const int room = columns - 1;
    int headColumns = 0, tailColumns = 0;
    size_t head = 0, tail = all.size();
    while (head < all.size() && headColumns + all[head].columns <= (room + 1) / 2)
        headColumns += all[head++].columns;
    // With 20 columns and only wide characters, the head takes 10, the tail 8 of the remaining 9,
    // and one space fills up.
    while (tail > head && tailColumns + all[tail - 1].columns <= room - headColumns)
        tailColumns += all[--tail].columns;
    for (size_t i = 0; i < head; ++i) out += all[i].text;
    out += "\u2026";
    for (size_t i = tail; i < all.size(); ++i) out += all[i].text;
    // A wide character that would not fit leaves a column, filled after the ellipsis's side.
    return out + std::string(static_cast<size_t>(room - headColumns - tailColumns), ' ');
}
