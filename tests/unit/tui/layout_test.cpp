/*
 * Checks layout and drawing against exact expected rows: grid tracks, text wrapping, colour tags,
 * borders, scrolling and focus. Text passes through parseStyled and layoutText to become lines of
 * cells; views draw into a MemoryCanvas, whose row() gives the result back as UTF-8. Tests of a
 * single view set its rectangle by hand before draw(), while those with a Grid leave the placing
 * to Application::render. A border takes one cell on each side, so a view of height 4 shows two
 * lines of text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tui/application.hpp"
#include "tui/canvas.hpp"
#include "tui/text.hpp"
#include "tui/views.hpp"

using namespace kestrova::tui;

namespace {

// Laid-out lines as plain strings, blanks filled in, so a table can state them.
std::vector<std::string> laidStrings(const std::string& text, int width, Align align = Align::Left,
                                     bool tags = true) {
    std::vector<std::string> out;
    for (const auto& l : layoutText(parseStyled(text, tags), width, align)) {
        std::u32string s;
        // While s is built, its length equals the column reached, so gaps can be filled up to the
        // cell's own column. A wide character pushes a second, NUL entry to keep that true: 漢 at
        // column 0 leaves the length at 2, and a cell at column 2 gets no blank before it. The
        // NULs are dropped before encoding.
        for (const auto& c : l.cells) {
            while (static_cast<int>(s.size()) < c.col) s.push_back(U' ');
            s.push_back(c.ch);
            if (c.width == 2) s.push_back(U'\0');  // keep column arithmetic visible
        }
        std::u32string clean;
        for (char32_t ch : s)
            if (ch != U'\0') clean.push_back(ch);
        out.push_back(encodeUtf8(clean));
    }
    return out;
}

// A colour without a case of its own becomes '?', which no expected string contains, so it shows
// up as a mismatch.
char colorLetter(Color c) {
    switch (c) {
        case Color::Default: return '.';
        case Color::Red: return 'R';
        case Color::Green: return 'G';
        case Color::Yellow: return 'Y';
        case Color::Magenta: return 'M';
        case Color::Blue: return 'B';
        default: return '?';
    }
}

}  // namespace

// A size of 0 marks a track that shares what the fixed ones leave. With {10, 3, 3, 0} and a total
// of 40, the fixed tracks use 16 and the last gets 24 at offset 16. A remainder goes to the
// earlier tracks, one cell each: 8 over three gives 3, 3, 2. When the fixed sizes alone exceed the
// total they keep their size and the shared track gets 0. No sizes at all means one track over the
// whole total.
TEST(GridTracks, FixedAndSharedSizes) {
    struct Case {
        std::vector<int> sizes;
        int total;
        std::vector<std::pair<int, int>> want;  // offset, size
    };
    const Case cases[] = {
        {{10, 3, 3, 0}, 40, {{0, 10}, {10, 3}, {13, 3}, {16, 24}}},
        {{10, 3, 3, 0}, 17, {{0, 10}, {10, 3}, {13, 3}, {16, 1}}},
        {{10, 3, 3, 0}, 16, {{0, 10}, {10, 3}, {13, 3}, {16, 0}}},
        {{10, 3, 3, 0}, 5, {{0, 10}, {10, 3}, {13, 3}, {16, 0}}},  // fixed rows run past the screen
        {{0, 0}, 21, {{0, 11}, {11, 10}}},                         // odd width: left column takes the extra cell
        {{0, 0}, 1, {{0, 1}, {1, 0}}},
        {{0, 0}, 0, {{0, 0}, {0, 0}}},
        {{0, 0, 0}, 8, {{0, 3}, {3, 3}, {6, 2}}},
        {{}, 7, {{0, 7}}},
        {{2, 0, 2}, 3, {{0, 2}, {2, 0}, {2, 2}}},
    };
    for (const auto& c : cases) {
        auto got = Grid::layoutTracks(c.sizes, c.total);
        // The sizes must agree before the loop below may index want by a position in got.
        ASSERT_EQ(got.size(), c.want.size()) << "total " << c.total;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.want[i].first) << "track " << i << " of total " << c.total;
            EXPECT_EQ(got[i].size, c.want[i].second) << "track " << i << " of total " << c.total;
        }
    }
}

// A tab advances to the next multiple of four, so from column 4 it adds four blanks and from
// column 2 only two. At width 4, the tab after "abc" reaches the edge, x moves to the next line
// and the blank at the wrap is dropped. A trailing line feed still opens one last, empty line.
TEST(TextLayout, WrapTabsAndWideChars) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        Align align;
        std::vector<std::string> want;
    };
    // The escape strings are split in two because a hex escape takes every hex digit that follows:
    // "\x1bc" would be read as one number, not as ESC and c. An ESC and each undecodable byte come
    // out as U+FFFD, whose UTF-8 form is EF BF BD. The emoji is two columns wide, so "ok", a blank
    // and the emoji need five columns and do not fit in four.
    const Case cases[] = {
        {"word boundary", "hello world", 8, Align::Left, {"hello", "world"}},
        {"several words per line", "aa bb cc dd", 5, Align::Left, {"aa bb", "cc dd"}},
        {"long word broken", "abcdefghij", 4, Align::Left, {"abcd", "efgh", "ij"}},
        {"word carried then broken", "ab cdefghij", 4, Align::Left, {"ab", "cdef", "ghij"}},
        {"blanks at the wrap vanish", "one  two", 3, Align::Left, {"one", "two"}},
        {"tab to next multiple of four", "a\tb", 20, Align::Left, {"a   b"}},
        {"tab from column 2", "ab\tc", 20, Align::Left, {"ab  c"}},
        {"tab at a multiple of four", "abcd\te", 20, Align::Left, {"abcd    e"}},
        {"tab in centred text is one blank", "a\tb", 20, Align::Center, {"a b"}},
        {"tab past the edge wraps", "abc\tx", 4, Align::Left, {"abc", "x"}},
        {"line feeds", "x\ny\n", 10, Align::Left, {"x", "y", ""}},
        {"wide chars never split", "漢字漢字", 5, Align::Left, {"漢字", "漢字"}},
        {"wide char moves whole", "a漢", 2, Align::Left, {"a", "漢"}},
        {"wide char wider than view", "漢", 1, Align::Left, {""}},
        {"emoji", "ok 🙂!", 4, Align::Left, {"ok", "🙂!"}},
        {"control bytes shown harmlessly", "\x1b" "c", 10, Align::Left, {"\xEF\xBF\xBD" "c"}},
        {"invalid UTF-8", "a\xff\xc3", 10, Align::Left, {"a\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"empty text", "", 10, Align::Left, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(laidStrings(c.text, c.width, c.align), c.want) << c.name;
    // A width of zero or less gives no lines at all, unlike empty text at a usable width, which
    // gives one empty line.
    EXPECT_TRUE(layoutText(parseStyled("abc", true), 0, Align::Left).empty());
    EXPECT_TRUE(layoutText(parseStyled("abc", true), -3, Align::Left).empty());
}

TEST(TextLayout, ColourTags) {
    struct Case {
        const char* name;
        std::string text;
        bool tags;
        std::string wantText;
        std::string wantColours;
    };
    // The colour strings hold one letter per character that survives parsing. A tag that is
    // recognised leaves no character behind, while "[foo]x" stays text and so needs six dots, one
    // for each of its characters.
    const Case cases[] = {
        {"colour then reset", "[red]ab[-]c", true, "abc", "RR."},
        {"colour switch without reset", "[yellow]n[red]m", true, "nm", "YR"},
        {"every name", "[green]g[magenta]m[blue]b", true, "gmb", "GMB"},
        {"unknown name is text", "[foo]x", true, "[foo]x", "......"},
        {"upper case is no tag", "[RED]x", true, "[RED]x", "......"},
        {"lone open bracket", "a[b", true, "a[b", "..."},
        {"lone close bracket", "a]b", true, "a]b", "..."},
        {"bracket at the end", "x[", true, "x[", ".."},
        {"empty brackets", "[]", true, "[]", ".."},
        {"tag inside text of a line", "t [red]r[-] t", true, "t r t", "..R.."},
        {"tags switched off", "[red]x", false, "[red]x", "......"},
    };
    for (const auto& c : cases) {
        auto styled = parseStyled(c.text, c.tags);
        std::u32string s;
        std::string colours;
        for (const auto& sc : styled) {
            s.push_back(sc.ch);
            colours.push_back(colorLetter(sc.fg));
        }
        EXPECT_EQ(encodeUtf8(s), c.wantText) << c.name;
        EXPECT_EQ(colours, c.wantColours) << c.name;
    }
}

// The 14 columns leave 12 inside the border, and an odd remainder puts the extra cell on the
// right. The title of 3 leaves 9, split 4 and 5. "hi" leaves 10, so it starts at column 1 + 5 = 6,
// and "you" starts at column 1 + 4 = 5, the cell whose colour is checked for the reset.
TEST(TextView, BorderTitleAlignmentAndColours) {
    MemoryCanvas canvas(14, 4);
    TextView v;
    v.setBorder(true);
    v.setTitle("A B");
    v.setDynamicColors(true);
    v.setTextAlign(Align::Center);
    v.setText("[red]hi[-]\nyou");
    v.setRect(Rect{0, 0, 14, 4});
    v.draw(canvas);
    EXPECT_EQ(canvas.row(0), "┌────A B─────┐");
    EXPECT_EQ(canvas.row(1), "│     hi     │");
    EXPECT_EQ(canvas.row(2), "│    you     │");
    EXPECT_EQ(canvas.row(3), "└────────────┘");
    EXPECT_EQ(canvas.at(6, 1).fg, Color::Red);
    EXPECT_EQ(canvas.at(7, 1).fg, Color::Red);
    EXPECT_EQ(canvas.at(5, 2).fg, Color::Default);
}

TEST(TextView, ScrollsWithinBoundsAndWheelFindsViewUnderPointer) {
    auto left = std::make_shared<TextView>();
    auto right = std::make_shared<TextView>();
    left->setBorder(true);
    right->setBorder(true);
    left->setText("1\n2\n3\n4\n5");
    right->setText("a\nb\nc\nd\ne");
    auto grid = std::make_shared<Grid>();
    grid->setColumns({0, 0});
    grid->addItem(left, 0, 0, 1, 1, 0, 0, false);
    grid->addItem(right, 0, 1, 1, 1, 0, 0, false);
    Application app;
    app.setRoot(grid, true);
    // Two shared columns of 5 put the right view at columns 5 to 9, which is why x = 7 hits it and
    // x = 1 hits the left one.
    MemoryCanvas canvas(10, 4);  // two lines inside each border
    app.render(canvas);
    EXPECT_EQ(canvas.row(1), "│1  ││a  │");

    app.mouseWheel(7, 2, 1);  // over the right view
    app.render(canvas);
    EXPECT_EQ(canvas.row(1), "│1  ││b  │");
    EXPECT_EQ(right->scrollOffset(), 1);
    EXPECT_EQ(left->scrollOffset(), 0);

    for (int i = 0; i < 10; ++i) app.mouseWheel(1, 1, 1);  // far past the end stops at the last page
    app.render(canvas);
    EXPECT_EQ(left->scrollOffset(), 3);
    EXPECT_EQ(canvas.row(1), "│4  ││b  │");
    EXPECT_EQ(canvas.row(2), "│5  ││c  │");

    // A step far larger than the text stops at the first line instead of giving a negative offset.
    app.mouseWheel(1, 1, -100);
    EXPECT_EQ(left->scrollOffset(), 0);
    app.mouseWheel(50, 50, 1);  // outside every view: nothing happens
    EXPECT_EQ(left->scrollOffset(), 0);
}

TEST(Canvas, WideCharNeverSplitAtEdgeOrClip) {
    MemoryCanvas c(3, 1);
    c.put(2, 0, U'漢', Color::Default);  // would need columns 2 and 3
    EXPECT_EQ(c.row(0), "   ");
    c.put(1, 0, U'漢', Color::Green);
    EXPECT_EQ(c.row(0), " 漢");
    // The character fills columns 1 and 2; the second cell carries no character of its own, only
    // the mark that it belongs to the cell on its left.
    EXPECT_TRUE(c.at(2, 0).continuation);
    c.put(2, 0, U'x', Color::Default);  // overwriting the right half blanks the left half
    EXPECT_EQ(c.row(0), "  x");
    // The clip leaves column 0 alone. The wide character would need column 1 too, so it is dropped
    // whole, although the canvas itself has room for it.
    c.setClip(Rect{0, 0, 1, 1});
    c.put(0, 0, U'字', Color::Default);
    EXPECT_EQ(c.row(0), "  x");
    c.put(-1, 0, U'a', Color::Default);
    c.put(0, 5, U'a', Color::Default);
    EXPECT_EQ(c.row(0), "  x");
}

TEST(Grid, TinyAndDegenerateSizesDrawSafely) {
    auto makeGrid = [] {
        auto g = std::make_shared<Grid>();
        g->setRows({10, 3, 3, 0});
        g->setColumns({0, 0});
        // Row 2 stays empty, and views 2 to 5 all land in row 3, two to a column, so some are
        // drawn over others. Each text mixes wide characters, a tab and an unclosed colour tag to
        // reach many drawing paths at once.
        for (int i = 0; i < 6; ++i) {
            auto v = std::make_shared<TextView>();
            v->setBorder(true);
            v->setTitle("A long title that never fits");
            v->setText("some words 漢字 and\ta tab [red]red");
            v->setDynamicColors(true);
            g->addItem(v, i < 2 ? i : 3, i % 2, 1, i == 0 ? 2 : 1, 0, 0, false);
        }
        return g;
    };
    // The fixed rows add up to 16, more than any height listed here, so tracks run off the canvas
    // in every case. Except for 20 by 5 no output is compared: the test asks only that rendering,
    // a wheel step and a second rendering return.
    const std::pair<int, int> sizes[] = {{20, 5}, {1, 1}, {2, 1}, {1, 2}, {3, 3}, {0, 0}, {0, 7}, {7, 0}, {250, 3}};
    for (auto [w, h] : sizes) {
        Application app;
        app.setRoot(makeGrid(), true);
        MemoryCanvas c(w, h);
        app.render(c);
        app.mouseWheel(0, 0, 1);
        app.render(c);
        // A box-drawing character takes three bytes in UTF-8, so substr(0, 3) below is exactly one
        // character.
        if (w == 20 && h == 5) {
            // The 10-row header is cut by the screen: its top border shows, its bottom does not.
            EXPECT_EQ(c.row(0).substr(0, 3), "┌");
            // The header's bottom edge would be at row 9. A side border in row 4, the last one
            // visible, shows that the box was cut and not shrunk to fit.
            EXPECT_NE(c.row(4).find("│"), std::string::npos);
        }
    }
    SUCCEED();
}

// A title wider than its border ends in an ellipsis after the last character that
// leaves room for it; a title that fits is drawn as before. ASCII terminals get dots.
TEST(TextView, TitleThatDoesNotFitEndsInEllipsis) {
    // The title has 24 columns. At width 25 there are 23 inside the border, so 22 characters and
    // the ellipsis remain. At width 21 there are 19: the 18th character is a blank and is dropped,
    // which leaves one cell of border line. Three ASCII dots at width 22 leave room for 17
    // characters, and at width 4 only two of the dots fit. Of the wide title, two characters and
    // the ellipsis take 5 of 6 columns, as a third would not fit whole.
    struct Case {
        const char* name;
        std::string title;
        int width;
        bool ascii;
        std::string top;
    } cases[] = {
        {"fits", "Time Of Last Data Packet", 28, false, "┌─Time Of Last Data Packet─┐"},
        {"one short", "Time Of Last Data Packet", 25, false, "┌Time Of Last Data Pack…┐"},
        {"cut at a blank keeps no blank", "Time Of Last Data Packet", 21, false, "┌Time Of Last Data…─┐"},
        {"ascii", "Time Of Last Data Packet", 22, true, "+Time Of Last Data...+"},
        {"ascii fits", "Status", 10, true, "+-Status-+"},
        {"no room for a letter", "Status", 3, false, "┌…┐"},
        {"ascii narrower than its dots", "Status", 4, true, "+..+"},
        {"wide characters stay whole", "漢字漢字", 8, false, "┌漢字…─┐"},
    };
    for (const auto& c : cases) {
        MemoryCanvas canvas(c.width, 3);
        canvas.setAsciiOnly(c.ascii);
        TextView v;
        v.setBorder(true);
        v.setTitle(c.title);
        v.setRect(Rect{0, 0, c.width, 3});
        v.draw(canvas);
        EXPECT_EQ(canvas.row(0), c.top) << c.name;
    }
}

// Off UTF-8 nothing but ASCII reaches the terminal: borders, the focused border, and
// the text's own dashes and quotes, each within the columns the layout gave it.
TEST(Canvas, AsciiOnlyDrawsBordersAndTextInAscii) {
    // Replacements keep the column count: the dash and the quotes become one character each, while
    // 漢 becomes two question marks, so x stays in the column the layout chose.
    MemoryCanvas canvas(24, 3);
    canvas.setAsciiOnly(true);
    TextView v;
    v.setBorder(true);
    v.setText("a — “b” 漢x");
    v.setRect(Rect{0, 0, 24, 3});
    v.draw(canvas);
    EXPECT_EQ(canvas.row(0), "+----------------------+");
    EXPECT_EQ(canvas.row(1), "|a - \"b\" ??x           |");
    EXPECT_EQ(canvas.row(2), "+----------------------+");
    // ASCII has no double lines, so the focused border is told apart by '#' and '=' instead.
    v.setFocused(true);
    v.draw(canvas);
    EXPECT_EQ(canvas.row(0), "#======================#");
    EXPECT_EQ(canvas.row(1).front(), '#');
    // Every byte of a multi-byte UTF-8 character has its top bit set, so a clear bit in each byte
    // proves that the row is plain ASCII.
    for (int y = 0; y < 3; ++y)
        for (char ch : canvas.row(y)) EXPECT_EQ(static_cast<unsigned char>(ch) & 0x80, 0) << canvas.dump();
}

// A wrapped text line cut by the bottom of the view ends in an ellipsis (after the
// text when there is room), so the reader knows there is more to scroll to; whole
// lines below the view, and a line that ends where the view does, get none.
TEST(TextView, LineCutAtTheBottomEndsInEllipsis) {
    // Height 3 leaves one visible line. At width 16 it has 14 columns: "no timestamps" takes 13
    // and the ellipsis the last one. A broken long word fills all 14, so its last letter gives
    // way. Three dots after 13 columns would need 16, so the ASCII text is cut to 11. "first" ends
    // at a line feed and was not wrapped, so it gets no mark.
    struct Case {
        const char* name;
        std::string text;
        int width;
        bool ascii;
        std::string row;
    } cases[] = {
        {"room after the text", "no timestamps decoded yet", 16, false, "│no timestamps…│"},
        {"text fills the line", "abcdefghijklmnop qr", 16, false, "│abcdefghijklm…│"},
        {"ascii", "no timestamps decoded yet", 16, true, "|no timestam...|"},
        {"colour of the text", "[yellow]out of sequence — capture[-]", 20, false, "│out of sequence —…│"},
        {"whole lines below", "first\nsecond", 16, false, "│first         │"},
        {"fits", "short", 16, false, "│short         │"},
    };
    for (const auto& c : cases) {
        MemoryCanvas canvas(c.width, 3);
        canvas.setAsciiOnly(c.ascii);
        TextView v;
        v.setBorder(true);
        v.setDynamicColors(true);
        v.setText(c.text);
        v.setRect(Rect{0, 0, c.width, 3});
        v.draw(canvas);
        EXPECT_EQ(canvas.row(1), c.row) << c.name;
        // The text takes 17 of the 18 inner columns, which puts the ellipsis at canvas column 18.
        // It must have the colour of the text it follows, not the default.
        if (std::string(c.name) == "colour of the text") {
            EXPECT_EQ(canvas.at(18, 1).ch, U'…') << canvas.dump();
            EXPECT_EQ(canvas.at(18, 1).fg, Color::Yellow) << canvas.dump();
        }
    }
    // Scrolled to its end, the rest of the line is there and the ellipsis is gone.
    MemoryCanvas canvas(16, 3);
    TextView v;
    v.setBorder(true);
    v.setText("no timestamps decoded yet");
    v.setRect(Rect{0, 0, 16, 3});
    // The text wraps into two lines with one visible, so the end is at offset 1. Nothing has been
    // drawn yet: the last page has to follow from the text and the rectangle alone.
    EXPECT_TRUE(v.navigate(NavKey::End));
    v.draw(canvas);
    EXPECT_EQ(canvas.row(1), "│decoded yet   │");
}

// Tab and Shift-Tab walk the grid's views in the order they were added, wrapping at
// either end; the focused one alone has the double border and takes the scrolling
// keys; a click focuses the view under the pointer; the input capture still sees
// every key first and can keep Tab for itself.
TEST(Application, TabMovesFocusAndKeysScrollTheFocusedView) {
    auto a = std::make_shared<TextView>(), b = std::make_shared<TextView>(), c = std::make_shared<TextView>();
    for (auto& v : {a, b, c}) {
        v->setBorder(true);
        v->setText("1\n2\n3\n4\n5\n6");
    }
    auto grid = std::make_shared<Grid>();
    grid->setColumns({0, 0, 0});
    grid->addItem(a, 0, 0, 1, 1, 0, 0, false);
    grid->addItem(b, 0, 1, 1, 1, 0, 0, false);
    grid->addItem(c, 0, 2, 1, 1, 0, 0, false);
    Application app;
    app.setRoot(grid, true);
    MemoryCanvas canvas(15, 4);
    app.render(canvas);
    EXPECT_EQ(app.focus(), nullptr);
    EXPECT_EQ(canvas.row(0), "┌───┐┌───┐┌───┐");
    app.dispatchKey(keys::down);  // nothing focused: nothing scrolls
    EXPECT_EQ(a->scrollOffset(), 0);

    struct Step {
        // The steps build on each other. The first Tab goes from no focus to the first view, the
        // fourth wraps from the last to the first, and the first Shift-Tab wraps back the other
        // way. The last step leaves b focused, which the scrolling checks below rely on.
        Key key;
        View* focus;
        std::string top;
    } steps[] = {
        {keys::tab, a.get(), "╔═══╗┌───┐┌───┐"},     {keys::tab, b.get(), "┌───┐╔═══╗┌───┐"},
        {keys::tab, c.get(), "┌───┐┌───┐╔═══╗"},     {keys::tab, a.get(), "╔═══╗┌───┐┌───┐"},
        {keys::backTab, c.get(), "┌───┐┌───┐╔═══╗"}, {keys::backTab, b.get(), "┌───┐╔═══╗┌───┐"},
    };
    for (const auto& s : steps) {
        app.dispatchKey(s.key);
        app.render(canvas);
        EXPECT_EQ(app.focus(), s.focus);
        EXPECT_EQ(canvas.row(0), s.top);
    }
    EXPECT_EQ(canvas.row(1), "│1  │║1  ║│1  │");

    // Each offset follows from the one before. Six lines with two visible make 4 the end, and a
    // page is two lines, so page up goes from 4 to 2. The 'q' is no scrolling key and leaves the
    // offset at 2.
    struct Scroll {
        Key key;
        int offset;
    } scrolls[] = {{keys::down, 1}, {keys::down, 2}, {keys::up, 1},     {keys::end, 4},
                   {keys::pageUp, 2}, {keys::home, 0}, {keys::pageDown, 2}, {Key{'q', false}, 2}};
    for (const auto& s : scrolls) {
        app.dispatchKey(s.key);
        EXPECT_EQ(b->scrollOffset(), s.offset) << s.key.code;
    }
    EXPECT_EQ(a->scrollOffset(), 0);
    EXPECT_EQ(c->scrollOffset(), 0);

    // The third view covers columns 10 to 14.
    app.mouseClick(12, 2);
    EXPECT_EQ(app.focus(), c.get());
    EXPECT_TRUE(c->focused());
    EXPECT_FALSE(b->focused());
    app.mouseClick(40, 40);  // outside every view: the focus stays
    EXPECT_EQ(app.focus(), c.get());

    // The code alone does not identify a key: one with the same number but the special flag set is
    // passed on.
    app.setInputCapture([](const Key& k) -> std::optional<Key> {
        if (k.code == keyTab && !k.special) return std::nullopt;
        return k;
    });
    app.dispatchKey(keys::tab);
    EXPECT_EQ(app.focus(), c.get());

    // A new root starts without the old focus.
    app.setRoot(std::make_shared<Grid>(), true);
    EXPECT_EQ(app.focus(), nullptr);
    // The test's own pointer keeps c alive after its grid is replaced, so its flag can still be
    // read and must have been cleared.
    EXPECT_FALSE(c->focused());
}
