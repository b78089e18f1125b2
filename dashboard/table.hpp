// The tables of the full-screen views: columns as wide as their longest entry, and,
// on a terminal too narrow for all of them, columns that give way by priority (first
// shrunk with an ellipsis where a column allows it, then left out) so that no row is
// ever wider than the view and wraps onto a second line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::table {

struct Column {
    std::string header;
    bool right = false;  // right-aligned (counts)
    // What gives way on a narrow view, one step at a time, the highest rank first,
    // until the table fits: at rank `drop` the column is left out (0: never), at rank
    // `cut` its entries may be cut to `shrinkTo` columns with an ellipsis (0: never).
    int drop = 0;
    int shrinkTo = 0;
    int cut = 0;
};

struct Cell {
    std::string text;  // plain text, no colour tags
    std::string tag;   // its colour ("red", ...), or empty
};
using Row = std::vector<Cell>;  // one cell per column

struct Options {
    int width = 0;  // the view's inner width; 0: unknown, every column shown
    // One blank between columns instead of two when the table would otherwise be
    // wider than this (0: always two).
    int narrowGapAbove = 0;
};

// The table's lines (header first), each ending in '\n', blanks at the end dropped.
std::string render(const std::vector<Column>& columns, const std::vector<Row>& rows, const Options& o);

// Columns `s` takes on the screen (UTF-8; wide characters count two).
int displayWidth(std::string_view s);
// `s` cut to at most `width` columns, ending in an ellipsis when cut.
std::string fitText(std::string_view s, int width);
// Text from a peer, safe to show in a tagged view: control characters become blanks
// (a line feed would break the row) and a bracket that would read as a colour tag
// becomes a parenthesis.
std::string plain(std::string_view s);

}  // namespace kestrova::table
