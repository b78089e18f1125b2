// Views of the toolkit: a text view with border, title, colour tags and scrolling,
// and a grid that places views in rows and columns. Views are changed only on the
// event loop thread (or before the loop runs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/text.hpp"

namespace kestrova::tui {

// One key press: a character (code point) or one of the terminal's special keys.
struct Key {
    int code = 0;
    bool special = false;  // code is a curses KEY_* value, not a character
};
inline constexpr int keyCtrlC = 3;  // ETX
inline constexpr int keyTab = 9;
// Special keys as the terminal library reports them (checked against its own
// definitions where the toolkit includes it), so code and tests outside the toolkit
// can name them without including curses.
namespace keys {
inline constexpr Key tab{keyTab, false};
inline constexpr Key backTab{0541, true};
inline constexpr Key down{0402, true};
inline constexpr Key up{0403, true};
inline constexpr Key home{0406, true};
inline constexpr Key pageDown{0522, true};
inline constexpr Key pageUp{0523, true};
inline constexpr Key end{0550, true};
}  // namespace keys

// Special keys a view may act on, independent of the terminal library.
enum class NavKey { None, Up, Down, PageUp, PageDown, Home, End };

class View {
public:
    virtual ~View() = default;
    // The area the view covers on the screen; may reach past the screen's edges,
    // which the canvas clips.
    virtual void setRect(const Rect& r) { rect_ = r; }
    const Rect& rect() const { return rect_; }
    virtual void draw(Canvas& c) = 0;
    // The innermost view under a screen position, or nullptr.
    virtual View* viewAt(int x, int y) { return rect_.contains(x, y) ? this : nullptr; }
    // Scrolls by `lines` (negative: towards the top). True when something moved.
    virtual bool scrollBy(int /*lines*/) { return false; }
    virtual bool navigate(NavKey /*k*/) { return false; }
    // Appends the views that can take the focus, in the order Tab visits them.
    virtual void focusables(std::vector<View*>& /*out*/) {}
    // The focused view draws itself so that it stands out (a text view: its border).
    void setFocused(bool on) { focused_ = on; }
    bool focused() const { return focused_; }

protected:
    Rect rect_;
    bool focused_ = false;
};

class TextView final : public View {
public:
    void setText(std::string text);
    const std::string& text() const { return text_; }
    void setTextAlign(Align a);
    void setDynamicColors(bool on);  // read colour tags
    void setBorder(bool on) { border_ = on; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& title() const { return title_; }

    void draw(Canvas& c) override;
    bool scrollBy(int lines) override;
    bool navigate(NavKey k) override;
    void focusables(std::vector<View*>& out) override { out.push_back(this); }
    int scrollOffset() const { return offset_; }
    // The area inside the border.
    Rect inner() const;

private:
    const std::vector<LaidLine>& lines(int width);
    int maxOffset();

    std::string text_;
    std::string title_;
    Align align_ = Align::Left;
    bool tags_ = false;
    bool border_ = false;
    int offset_ = 0;
    // Layout cache: the text is laid out again only when it or the width changed.
    bool dirty_ = true;
    int laidWidth_ = -1;
    std::vector<LaidLine> laid_;
};

class Grid final : public View {
public:
    // Positive: fixed cells. 0 (or negative): an equal share of what is left over.
    void setRows(std::vector<int> sizes) { rows_ = std::move(sizes); }
    void setColumns(std::vector<int> sizes) { cols_ = std::move(sizes); }
    void addItem(std::shared_ptr<View> v, int row, int col, int rowSpan, int colSpan, int minGridHeight,
                 int minGridWidth, bool focus);

    void setRect(const Rect& r) override;
    void draw(Canvas& c) override;
    View* viewAt(int x, int y) override;
    // Items that have room on the screen, in the order they were added.
    void focusables(std::vector<View*>& out) override;
    // The first item added with the focus flag, or nullptr.
    View* initialFocus() const;

    struct Span {
        int offset, size;
    };
    // Offsets and sizes of the tracks for `total` cells.
    static std::vector<Span> layoutTracks(const std::vector<int>& sizes, int total);

private:
    struct Item {
        std::shared_ptr<View> view;
        int row, col, rowSpan, colSpan, minH, minW;
        bool focus;
        bool visible = false;
    };
    std::vector<int> rows_, cols_;
    std::vector<Item> items_;
};

}  // namespace kestrova::tui
