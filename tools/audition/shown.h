// Names as a terminal shows them: control characters escaped, so that no name can move the cursor
// or clear the screen, and widths in the columns a terminal gives them (wide characters two).
#pragma once

#include <string>

// Control characters as "\n", "\t", "\r" or "\xHH" ("\u0085" for C1 controls), bytes that are not
// UTF-8 as "\xHH"; everything else as it is.
std::string shown(const std::string& text);

// The columns a terminal gives `text` once shown: wide characters two, combining ones none.
int columnsOf(const std::string& text);

// `text` shown in exactly `columns` columns: padded with blanks, or, when longer, cut in the middle
// with an ellipsis, its start and end kept.
std::string fitted(const std::string& text, int columns);
