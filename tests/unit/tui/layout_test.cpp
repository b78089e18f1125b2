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
        ASSERT_EQ(got.size(), c.want.size()) << "total " << c.total;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.want[i].first) << "track " << i << " of total " << c.total;
            EXPECT_EQ(got[i].size, c.want[i].second) << "track " << i << " of total " << c.total;
        }
    }
}

TEST(TextLayout, WrapTabsAndWideChars) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        Align align;
        std::vector<std::string> want;
    };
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
    EXPECT_TRUE(c.at(2, 0).continuation);
    c.put(2, 0, U'x', Color::Default);  // overwriting the right half blanks the left half
    EXPECT_EQ(c.row(0), "  x");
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
    const std::pair<int, int> sizes[] = {{20, 5}, {1, 1}, {2, 1}, {1, 2}, {3, 3}, {0, 0}, {0, 7}, {7, 0}, {250, 3}};
    for (auto [w, h] : sizes) {
        Application app;
        app.setRoot(makeGrid(), true);
        MemoryCanvas c(w, h);
        app.render(c);
        app.mouseWheel(0, 0, 1);
        app.render(c);
        if (w == 20 && h == 5) {
            // The 10-row header is cut by the screen: its top border shows, its bottom does not.
            EXPECT_EQ(c.row(0).substr(0, 3), "┌");
            EXPECT_NE(c.row(4).find("│"), std::string::npos);
        }
    }
    SUCCEED();
}
