#include "tui/views.hpp"

#include <algorithm>

namespace kestrova::tui {

void TextView::setText(std::string text) {
    text_ = std::move(text);
    dirty_ = true;
}

void TextView::setTextAlign(Align a) {
    align_ = a;
    dirty_ = true;
}

void TextView::setDynamicColors(bool on) {
    tags_ = on;
    dirty_ = true;
}

Rect TextView::inner() const {
    if (!border_) return rect_;
    return Rect{rect_.x + 1, rect_.y + 1, rect_.w - 2, rect_.h - 2};
}

const std::vector<LaidLine>& TextView::lines(int width) {
    if (dirty_ || width != laidWidth_) {
        laid_ = layoutText(parseStyled(text_, tags_), width, align_);
        laidWidth_ = width;
        dirty_ = false;
    }
    return laid_;
}

int TextView::maxOffset() {
    Rect in = inner();
    if (in.empty()) return 0;
    return std::max(0, static_cast<int>(lines(in.w).size()) - in.h);
}

bool TextView::scrollBy(int delta) {
    int old = offset_;
    offset_ = std::clamp(offset_ + delta, 0, maxOffset());
    return offset_ != old;
}

bool TextView::navigate(NavKey k) {
    Rect in = inner();
    int page = std::max(1, in.h);
    switch (k) {
        case NavKey::Up: return scrollBy(-1);
        case NavKey::Down: return scrollBy(1);
        case NavKey::PageUp: return scrollBy(-page);
        case NavKey::PageDown: return scrollBy(page);
        case NavKey::Home: return scrollBy(-offset_);
        case NavKey::End: return scrollBy(maxOffset() - offset_);
        default: return false;
    }
}

namespace {

struct BorderGlyphs {
    char32_t h, v, tl, tr, bl, br;
};

// The focused view gets a double line (or '=' and '#'), so it can be told apart
// without colours.
BorderGlyphs borderGlyphs(bool ascii, bool focused) {
    if (ascii) return focused ? BorderGlyphs{U'=', U'#', U'#', U'#', U'#', U'#'} : BorderGlyphs{U'-', U'|', U'+', U'+', U'+', U'+'};
    return focused ? BorderGlyphs{U'═', U'║', U'╔', U'╗', U'╚', U'╝'} : BorderGlyphs{U'─', U'│', U'┌', U'┐', U'└', U'┘'};
}

std::u32string_view ellipsis(bool ascii) { return ascii ? U"..." : U"…"; }

// `line` ending in an ellipsis within `width` columns: right after its last character
// when there is room, else after the last whole character that leaves room for it.
// The blanks between the words are no cells, so none are kept before the ellipsis.
LaidLine withEllipsis(const LaidLine& line, int width, bool ascii) {
    std::u32string_view e = ellipsis(ascii);
    const int ew = static_cast<int>(e.size());
    LaidLine out;
    for (const auto& ch : line.cells) {
        if (ch.col + ch.width > width - ew) break;
        out.cells.push_back(ch);
    }
    int col = out.cells.empty() ? 0 : out.cells.back().col + out.cells.back().width;
    Color fg = !out.cells.empty() ? out.cells.back().fg : line.cells.empty() ? Color::Default : line.cells.front().fg;
    for (char32_t ech : e) {
        if (col >= width) break;  // too narrow even for the whole ellipsis
        out.cells.push_back(LaidChar{ech, fg, col, 1});
        ++col;
    }
    out.width = col;
    return out;
}

LaidLine fitWithEllipsis(const LaidLine& line, int width, bool ascii) {
    return line.width <= width ? line : withEllipsis(line, width, ascii);
}

}  // namespace

void TextView::draw(Canvas& c) {
    if (rect_.empty()) return;
    Rect old = c.setClip(intersect(c.clip(), rect_));
    const int x0 = rect_.x, y0 = rect_.y, x1 = rect_.x + rect_.w - 1, y1 = rect_.y + rect_.h - 1;
    const bool ascii = c.asciiOnly();
    // A border needs at least two cells each way; a bordered view smaller than that
    // has no room inside and shows nothing.
    bool border = border_ && rect_.w >= 2 && rect_.h >= 2;
    if (border) {
        const BorderGlyphs g = borderGlyphs(ascii, focused_);
        for (int x = x0 + 1; x < x1; ++x) {
            c.put(x, y0, g.h, Color::Default);
            c.put(x, y1, g.h, Color::Default);
        }
        for (int y = y0 + 1; y < y1; ++y) {
            c.put(x0, y, g.v, Color::Default);
            c.put(x1, y, g.v, Color::Default);
        }
        c.put(x0, y0, g.tl, Color::Default);
        c.put(x1, y0, g.tr, Color::Default);
        c.put(x0, y1, g.bl, Color::Default);
        c.put(x1, y1, g.br, Color::Default);
        if (!title_.empty() && rect_.w > 2) {
            // Laid out as one line, then cut: a title that does not fit says so with
            // an ellipsis instead of silently losing its last words.
            // Colour tags count in a title too when the view reads them.
            auto t = layoutText(parseStyled(title_, tags_), 1 << 20, Align::Left);
            if (!t.empty()) {
                const LaidLine l = fitWithEllipsis(t.front(), rect_.w - 2, ascii);
                int start = x0 + 1 + (rect_.w - 2 - l.width) / 2;
                // Blanks inside the title must cover the border line too.
                for (int x = start; x < start + l.width; ++x) c.put(x, y0, U' ', Color::Default);
                for (const auto& ch : l.cells) c.put(start + ch.col, y0, ch.ch, ch.fg);
            }
        }
    }
    Rect in = border ? inner() : rect_;
    if (!border && border_) in = Rect{rect_.x, rect_.y, 0, 0};
    if (!in.empty()) {
        const auto& ls = lines(in.w);
        const int n = static_cast<int>(ls.size());
        offset_ = std::clamp(offset_, 0, std::max(0, n - in.h));
        c.setClip(intersect(old, in));
        for (int row = 0; row < in.h && offset_ + row < n; ++row) {
            const int i = offset_ + row;
            const LaidLine* l = &ls[static_cast<size_t>(i)];
            // The last visible line of a wrapped text line that goes on below ends in
            // an ellipsis, so a cut note shows that there is more to scroll to.
            LaidLine cut;
            if (row == in.h - 1 && l->continues && i + 1 < n && !ls[static_cast<size_t>(i + 1)].cells.empty()) {
                cut = withEllipsis(*l, in.w, ascii);
                l = &cut;
            }
            int shift = align_ == Align::Center ? (in.w - l->width) / 2 : 0;
            for (const auto& ch : l->cells) c.put(in.x + shift + ch.col, in.y + row, ch.ch, ch.fg);
        }
    }
    c.setClip(old);
}

std::vector<Grid::Span> Grid::layoutTracks(const std::vector<int>& sizes, int total) {
    std::vector<int> tracks = sizes.empty() ? std::vector<int>{0} : sizes;
    long fixed = 0;
    int shared = 0;
    for (int s : tracks) {
        if (s > 0)
            fixed += s;
        else
            ++shared;
    }
    long left = std::max<long>(0, static_cast<long>(total) - fixed);
    long each = shared ? left / shared : 0;
    long extra = shared ? left % shared : 0;  // handed out one cell each, first tracks first
    std::vector<Span> out;
    out.reserve(tracks.size());
    long pos = 0;
    for (int s : tracks) {
        long sz = s > 0 ? s : each + (extra > 0 ? 1 : 0);
        if (s <= 0 && extra > 0) --extra;
        out.push_back(Span{static_cast<int>(std::min<long>(pos, 1 << 30)), static_cast<int>(std::min<long>(sz, 1 << 30))});
        pos += sz;
    }
    return out;
}

void Grid::addItem(std::shared_ptr<View> v, int row, int col, int rowSpan, int colSpan, int minGridHeight,
                   int minGridWidth, bool focus) {
    items_.push_back(Item{std::move(v), row, col, std::max(1, rowSpan), std::max(1, colSpan), minGridHeight,
                          minGridWidth, focus});
}

void Grid::setRect(const Rect& r) {
    rect_ = r;
    auto rows = layoutTracks(rows_, std::max(0, r.h));
    auto cols = layoutTracks(cols_, std::max(0, r.w));
    for (auto& it : items_) {
        it.visible = false;
        if (it.row < 0 || it.col < 0 || it.row >= static_cast<int>(rows.size()) ||
            it.col >= static_cast<int>(cols.size()))
            continue;
        if (r.h < it.minH || r.w < it.minW) continue;
        int rEnd = std::min<int>(it.row + it.rowSpan, static_cast<int>(rows.size()));
        int cEnd = std::min<int>(it.col + it.colSpan, static_cast<int>(cols.size()));
        int h = 0, w = 0;
        for (int i = it.row; i < rEnd; ++i) h += rows[static_cast<size_t>(i)].size;
        for (int i = it.col; i < cEnd; ++i) w += cols[static_cast<size_t>(i)].size;
        it.view->setRect(Rect{r.x + cols[static_cast<size_t>(it.col)].offset, r.y + rows[static_cast<size_t>(it.row)].offset, w, h});
        it.visible = true;
    }
}

void Grid::draw(Canvas& c) {
    if (rect_.empty()) return;
    Rect old = c.setClip(intersect(c.clip(), rect_));
    for (auto& it : items_)
        if (it.visible) it.view->draw(c);
    c.setClip(old);
}

View* Grid::viewAt(int x, int y) {
    if (!rect_.contains(x, y)) return nullptr;
    for (auto& it : items_) {
        if (!it.visible) continue;
        if (!intersect(it.view->rect(), rect_).contains(x, y)) continue;
        if (View* v = it.view->viewAt(x, y)) return v;
    }
    return nullptr;
}

void Grid::focusables(std::vector<View*>& out) {
    for (auto& it : items_)
        if (it.visible && !it.view->rect().empty()) it.view->focusables(out);
}

View* Grid::initialFocus() const {
    for (const auto& it : items_)
        if (it.focus) return it.view.get();
    return nullptr;
}

}  // namespace kestrova::tui
