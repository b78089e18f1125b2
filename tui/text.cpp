#include "tui/text.hpp"

namespace kestrova::tui {

std::vector<StyledChar> parseStyled(std::string_view utf8, bool tags) {
    std::u32string s = decodeUtf8(utf8);
    std::vector<StyledChar> out;
    out.reserve(s.size());
    Color fg = Color::Default;
    for (size_t i = 0; i < s.size(); ++i) {
        if (tags && s[i] == U'[') {
            size_t close = s.find(U']', i + 1);
            // Colour names are short; looking further than this only costs time.
            if (close != std::u32string::npos && close - i <= 9) {
                std::string name = encodeUtf8(std::u32string_view(s).substr(i + 1, close - i - 1));
                Color c;
                if (name == "-") {
                    fg = Color::Default;
                    i = close;
                    continue;
                }
                if (colorByName(name, c)) {
                    fg = c;
                    i = close;
                    continue;
                }
            }
        }
        out.push_back({s[i], fg});
    }
    return out;
}

namespace {

// `endCol` counts the blanks that end a line of the text itself (so centred lines
// padded to one width stay aligned); at a wrap point the blanks vanish.
void finishLine(std::vector<LaidLine>& lines, LaidLine& cur, int endCol = -1, bool wrapped = false) {
    int visible = cur.cells.empty() ? 0 : cur.cells.back().col + cur.cells.back().width;
    cur.width = endCol > visible ? endCol : visible;
    cur.continues = wrapped;
    lines.push_back(std::move(cur));
    cur = LaidLine{};
}

}  // namespace

std::vector<LaidLine> layoutText(const std::vector<StyledChar>& text, int width, Align align) {
    std::vector<LaidLine> lines;
    if (width <= 0) return lines;
    LaidLine cur;
    int col = 0;
    // Index in cur.cells of the first character after the latest run of blanks: the
    // place where the line may be broken without splitting a word.
    size_t breakAt = 0;
    bool haveBreak = false;
    // Set right after a wrap: blanks there belong to the break and are not shown.
    bool afterWrap = false;

    for (const StyledChar& sc : text) {
        char32_t ch = sc.ch;
        if (ch == U'\n') {
            finishLine(lines, cur, col);
            col = 0;
            haveBreak = false;
            afterWrap = false;
            continue;
        }
        if (ch == U' ' || ch == U'\t') {
            if (afterWrap && cur.cells.empty()) continue;
            int adv = (ch == U'\t' && align == Align::Left) ? 4 - col % 4 : 1;
            if (col + adv > width) {
                // Blanks at a wrap point vanish.
                finishLine(lines, cur, -1, true);
                col = 0;
                haveBreak = false;
                afterWrap = true;
                continue;
            }
            col += adv;
            breakAt = cur.cells.size();
            haveBreak = true;
            continue;
        }
        int w = charWidth(ch);
        if (w < 0) {
            ch = 0xfffd;
            w = 1;
        }
        if (w == 0) continue;
        if (w > width) continue;  // can never be shown whole in this view
        if (col + w > width) {
            if (haveBreak && breakAt > 0) {
                // Carry the unfinished word to the next line.
                std::vector<LaidChar> tail(cur.cells.begin() + static_cast<std::ptrdiff_t>(breakAt), cur.cells.end());
                cur.cells.resize(breakAt);
                finishLine(lines, cur, -1, true);
                int base = tail.empty() ? 0 : tail.front().col;
                for (auto& c : tail) c.col -= base;
                col = tail.empty() ? 0 : tail.back().col + tail.back().width;
                cur.cells = std::move(tail);
            } else {
                finishLine(lines, cur, -1, true);
                col = 0;
            }
            haveBreak = false;
            if (col + w > width) {  // the carried word fills the line by itself
                finishLine(lines, cur, -1, true);
                col = 0;
            }
        }
        afterWrap = false;
        cur.cells.push_back({ch, sc.fg, col, w});
        col += w;
    }
    finishLine(lines, cur, col);
    return lines;
}

}  // namespace kestrova::tui
