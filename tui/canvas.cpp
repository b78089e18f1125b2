/*
 * Turns text into character cells and keeps drawing inside a rectangle. Each character drawn
 * through Canvas::put is measured by charWidth, checked against the clip, swapped for ASCII if the
 * canvas asks for it, and only then handed to the backend's putCell. The UTF-8 codec converts
 * between bytes and code points, and MemoryCanvas uses the encoder to give its cells back as text.
 * Because put has already settled bounds and width, putCell implementations do no checking of
 * their own.
 */
#include "tui/canvas.hpp"

#include <algorithm>
#include <clocale>
#include <locale.h>
#include <wchar.h>

namespace kestrova::tui {

namespace {
struct NamedColor {
    const char* name;
    Color color;
};
// Color::Default has no entry, so colorName falls through to "default" for it while colorByName
// rejects that word.
constexpr NamedColor namedColors[] = {
    {"black", Color::Black},     {"red", Color::Red},   {"green", Color::Green}, {"yellow", Color::Yellow},
    {"blue", Color::Blue},       {"magenta", Color::Magenta}, {"cyan", Color::Cyan}, {"white", Color::White},
};

// Widths come from the C library's Unicode tables, which only answer under a UTF-8
// character type. The process locale may be "C" (no LANG), so look them up under a
// private UTF-8 locale for this thread only, leaving everybody else's locale alone.
locale_t utf8Locale() {
    // Initialised once, even with several threads calling, and kept for the life of the process.
    // It stays null if neither locale is installed, which charWidth has to handle.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}
}  // namespace

// The match is exact and case-sensitive; on failure `out` keeps its previous value.
bool colorByName(std::string_view name, Color& out) {
    for (const auto& nc : namedColors) {
        if (name == nc.name) {
            out = nc.color;
            return true;
        }
    }
    return false;
}

const char* colorName(Color c) {
    for (const auto& nc : namedColors)
        if (nc.color == c) return nc.name;
    return "default";
}

int charWidth(char32_t ch) {
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) return -1;
    // ASCII is answered here without the cost of switching locale.
    if (ch < 0x7f) return 1;
    if (ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff)) return -1;
    locale_t loc = utf8Locale();
    // With no UTF-8 locale every remaining character counts as one column, wide and combining ones
    // included.
    if (loc == static_cast<locale_t>(0)) return 1;
    locale_t old = uselocale(loc);
    int w = wcwidth(static_cast<wchar_t>(ch));
    uselocale(old);
    return w;
}

std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int n = 0;
        // `min` is the smallest code point that needs this length. C0 AF decodes to 0x2f, below
        // 0x80, so the overlong form is rejected.
        char32_t cp = 0, min = 0;
        if ((b & 0xe0) == 0xc0) {
            n = 1, cp = b & 0x1f, min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            n = 2, cp = b & 0x0f, min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            n = 3, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        // On success k ends at n + 1; otherwise it is the number of bytes accepted so far. E2 82
        // 41 stops with k = 2, giving one U+FFFD, and the 41 is then decoded as 'A'.
        int k = 1;
        for (; k <= n; ++k) {
            if (i + k >= s.size()) break;
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) break;
            cp = (cp << 6) | (c & 0x3f);
        }
        if (k <= n || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            out.push_back(0xfffd);
            i += static_cast<size_t>(k);  // resume at the first byte that broke the sequence
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}

// Code points are not validated here. U+20AC takes the three-byte branch and becomes E2 82 AC.
std::string encodeUtf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

Rect intersect(const Rect& a, const Rect& b) {
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    // Right and bottom edges are exclusive, so rectangles that merely touch give an empty result.
    // {0,0,10,5} with {8,3,5,5} gives {8,3,2,2}.
    if (x1 <= x0 || y1 <= y0) return Rect{x0, y0, 0, 0};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

char asciiFallback(char32_t ch) {
    if (ch < 0x80) return static_cast<char>(ch);
    if (ch >= 0x2010 && ch <= 0x2015) return '-';  // hyphens and dashes, the em dash of notes among them
    if (ch == 0x2212) return '-';                  // minus sign
    if (ch == 0x2018 || ch == 0x2019 || ch == 0x201a) return '\'';
    if (ch == 0x201c || ch == 0x201d || ch == 0x201e) return '"';
    if (ch == 0x2026) return '.';
    if (ch == 0xa0 || ch == 0x2002 || ch == 0x2003 || ch == 0x2009) return ' ';
    if (ch >= 0x2500 && ch <= 0x257f) {
        // Box drawing: horizontal, vertical and everything that joins lines.
        if (ch == 0x2500 || ch == 0x2501 || ch == 0x2550) return '-';
        if (ch == 0x2502 || ch == 0x2503 || ch == 0x2551) return '|';
        return '+';
    }
    return '?';
}

void Canvas::put(int x, int y, char32_t ch, Color fg) {
    int w = charWidth(ch);
    // Controls and other unprintable characters still occupy one column, shown as U+FFFD, or as
    // '?' on an ASCII canvas.
    if (w < 0) {
        ch = 0xfffd;
        w = 1;
    }
    if (w == 0) return;  // combining marks are dropped rather than merged
    // Intersected again on each call because the clip may be larger than the canvas, as its
    // initial value is.
    Rect c = intersect(clip_, Rect{0, 0, width(), height()});
    if (y < c.y || y >= c.y + c.h || x < c.x || x + w > c.x + c.w) return;
    if (ascii_ && ch >= 0x80) {
        // One ASCII cell per column the character would have taken.
        char a = w == 1 ? asciiFallback(ch) : '?';
        for (int k = 0; k < w; ++k) putCell(x + k, y, static_cast<char32_t>(a), 1, fg);
        return;
    }
    putCell(x, y, ch, w, fg);
}

// The new clip replaces the old one instead of nesting in it. A caller that wants nesting
// intersects with clip() first, and passes the returned rectangle back when done.
Rect Canvas::setClip(const Rect& r) {
    Rect old = clip_;
    clip_ = intersect(r, Rect{0, 0, width(), height()});
    return old;
}

MemoryCanvas::MemoryCanvas(int w, int h)
    : w_(std::max(0, w)), h_(std::max(0, h)), cells_(static_cast<size_t>(w_) * h_) {
    clip_ = Rect{0, 0, w_, h_};
}

void MemoryCanvas::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// Keeps wide characters whole: a continuation cell always follows its left half. Indexing is
// unchecked and relies on put.
void MemoryCanvas::putCell(int x, int y, char32_t ch, int w, Color fg) {
    auto& c = cells_[static_cast<size_t>(y) * w_ + x];
    // Overwriting half of an earlier wide character blanks its other half.
    if (c.continuation && x > 0) cells_[static_cast<size_t>(y) * w_ + x - 1] = Cell{};
    c = Cell{ch, fg, false};
    for (int k = 1; k < w; ++k) cells_[static_cast<size_t>(y) * w_ + x + k] = Cell{U' ', fg, true};
    // Covers the opposite overlap: writing a narrow character at column 2 over a wide one in
    // columns 2 and 3 leaves an orphaned right half at 3, which is blanked.
    if (x + w < w_) {
        auto& next = cells_[static_cast<size_t>(y) * w_ + x + w];
        if (next.continuation) next = Cell{};
    }
}

std::string MemoryCanvas::row(int y) const {
    std::u32string s;
    for (int x = 0; x < w_; ++x) {
        const Cell& c = at(x, y);
        // Skipping right halves means a row with wide characters yields fewer characters than w_,
        // though it still spans w_ columns.
        if (!c.continuation) s.push_back(c.ch);
    }
    return encodeUtf8(s);
}

std::string MemoryCanvas::dump() const {
    std::string out;
    for (int y = 0; y < h_; ++y) {
        out += row(y);
        out += '\n';
    }
    return out;
}

}  // namespace kestrova::tui
