// Turning a view's text into screen lines: colour tags, tabs, word wrap, wide chars.
// Pure functions, so every rule is checked without a terminal.
#pragma once

#include <string_view>
#include <vector>

#include "tui/canvas.hpp"

namespace kestrova::tui {

enum class Align { Left, Center };

struct StyledChar {
    char32_t ch;
    Color fg;
};

// Decodes UTF-8 and, when `tags` is on, reads "[colour]" and "[-]" as colour
// switches. Anything else in brackets, and a bracket with no partner, stays text.
std::vector<StyledChar> parseStyled(std::string_view utf8, bool tags);

struct LaidChar {
    char32_t ch;
    Color fg;
    int col;    // column inside the line
    int width;  // 1 or 2
};

struct LaidLine {
    std::vector<LaidChar> cells;
    int width = 0;  // columns used, blanks at the end of a text line included
    bool continues = false;  // broken by wrapping: the next line goes on with the same text line
};

// Splits at line feeds and wraps each line to `width` columns at word boundaries;
// a word longer than the line is broken, and a wide character is moved whole to the
// next line rather than split. In left-aligned text a tab advances to the next
// multiple of four columns; elsewhere it counts as one blank. Control characters are
// shown as U+FFFD so they never reach the terminal raw.
std::vector<LaidLine> layoutText(const std::vector<StyledChar>& text, int width, Align align);

}  // namespace kestrova::tui
