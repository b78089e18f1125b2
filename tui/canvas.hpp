// The drawing seam of the toolkit. Views never talk to the terminal: they put cells
// (one character and a foreground colour) on a Canvas. The terminal canvas lives with
// the Application; MemoryCanvas keeps the cells so layout can be checked without a tty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tui {

enum class Color : uint8_t { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// Colour of a tag name as written between brackets ("red"); false for anything else.
bool colorByName(std::string_view name, Color& out);
const char* colorName(Color c);

// Columns a character takes on the terminal: 1, 2 (CJK, most emoji), 0 for combining
// marks, -1 for characters that must never reach the terminal (controls).
int charWidth(char32_t ch);

// Lenient UTF-8: every malformed byte becomes U+FFFD, so hostile bytes can neither
// hide characters nor desynchronise the decoder.
std::u32string decodeUtf8(std::string_view s);
std::string encodeUtf8(std::u32string_view s);

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
Rect intersect(const Rect& a, const Rect& b);

class Canvas {
public:
    virtual ~Canvas() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Draws `ch` with its own width at (x, y). A character that would not fit whole
    // inside the canvas (or the clip) is not drawn at all: a wide character is never
    // split at an edge.
    void put(int x, int y, char32_t ch, Color fg);
    // Restricts later puts to `r` (intersected with the canvas); returns the old clip.
    Rect setClip(const Rect& r);
    Rect clip() const { return clip_; }
    void resetClip() { clip_ = Rect{0, 0, width(), height()}; }
    // A terminal whose character set is not UTF-8 gets ASCII only: views pick ASCII
    // glyphs of their own (borders, ellipses), and put() turns any other character of
    // a text into an ASCII look-alike ('-' for dashes) or '?' per column, so the
    // layout's column arithmetic still holds.
    void setAsciiOnly(bool on) { ascii_ = on; }
    bool asciiOnly() const { return ascii_; }

protected:
    // Called only with positions where the whole character fits.
    virtual void putCell(int x, int y, char32_t ch, int w, Color fg) = 0;
    Rect clip_{0, 0, 1 << 30, 1 << 30};
    bool ascii_ = false;
};

// The ASCII stand-in of a character that is not ASCII (see Canvas::setAsciiOnly).
char asciiFallback(char32_t ch);

class MemoryCanvas final : public Canvas {
public:
    struct Cell {
        char32_t ch = U' ';
        Color fg = Color::Default;
        bool continuation = false;  // right half of a wide character
    };
    MemoryCanvas(int w, int h);
    int width() const override { return w_; }
    int height() const override { return h_; }
    const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y) * w_ + x]; }
    // Row y as UTF-8, wide characters once, trailing blanks kept.
    std::string row(int y) const;
    // Every row joined with line feeds (handy in failure messages).
    std::string dump() const;
    void clear();

protected:
    void putCell(int x, int y, char32_t ch, int w, Color fg) override;

private:
    int w_, h_;
    std::vector<Cell> cells_;
};

}  // namespace kestrova::tui
