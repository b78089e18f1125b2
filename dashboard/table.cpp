#include "dashboard/table.hpp"

#include <algorithm>
#include <cstdint>
#include <cctype>

#include "tui/canvas.hpp"

namespace kestrova::table {

namespace {

// The code point at `i` and the bytes it takes; a byte that starts no valid sequence
// counts as one character (the view shows it as U+FFFD).
std::pair<char32_t, std::size_t> next(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, n};
}

int widthOf(char32_t c) { return std::max(1, tui::charWidth(c)); }

}  // namespace

int displayWidth(std::string_view s) {
    int w = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = next(s, i);
        w += widthOf(c);
        i += n;
    }
    return w;
}

std::string fitText(std::string_view s, int width) {
    if (displayWidth(s) <= width) return std::string(s);
    if (width <= 0) return "";
    std::size_t i = 0;
    int w = 0;
    while (i < s.size()) {
        auto [c, n] = next(s, i);
        if (w + widthOf(c) > width - 1) break;
        w += widthOf(c);
        i += n;
    }
    return std::string(s.substr(0, i)) + "…";
}

std::string plain(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F) out[i] = ' ';
    }
    // "[name]" and "[-]" are what the view reads as colour switches.
    for (std::size_t i = out.find('['); i != std::string::npos; i = out.find('[', i + 1)) {
        std::size_t j = i + 1;
        while (j < out.size() && (std::islower(static_cast<unsigned char>(out[j])) || out[j] == '-')) ++j;
        if (j < out.size() && out[j] == ']') out[i] = '(';
    }
    return out;
}

std::string render(const std::vector<Column>& columns, const std::vector<Row>& rows, const Options& o) {
    const std::size_t n = columns.size();
    std::vector<int> natural(n, 0);
    for (std::size_t i = 0; i < n; ++i) natural[i] = displayWidth(columns[i].header);
    for (const Row& r : rows)
        for (std::size_t i = 0; i < n && i < r.size(); ++i) natural[i] = std::max(natural[i], displayWidth(r[i].text));

    std::vector<bool> shown(n, true);
    std::vector<int> w = natural;
    auto need = [&](const std::vector<int>& ws, int gap) {
        int total = 0, count = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (shown[i]) {
                total += ws[i];
                ++count;
            }
        return total + gap * std::max(0, count - 1);
    };
    int gap = 2;
    if (o.narrowGapAbove > 0 && need(w, 2) > o.narrowGapAbove) gap = 1;

    if (o.width > 0 && need(w, gap) > o.width) {
        if (o.narrowGapAbove > 0) gap = 1;
        // The steps that make the table narrower, the first to take first.
        struct step {
            int rank;
            std::size_t col;
            bool drop;
        };
        std::vector<step> steps;
        for (std::size_t i = 0; i < n; ++i) {
            if (columns[i].drop > 0) steps.push_back({columns[i].drop, i, true});
            if (columns[i].cut > 0 && columns[i].shrinkTo > 0) steps.push_back({columns[i].cut, i, false});
        }
        std::stable_sort(steps.begin(), steps.end(), [](const step& a, const step& b) { return a.rank > b.rank; });
        std::vector<int> floors = natural;
        // Cuts the columns that may be cut, the one with the most to give first, until
        // the table fits or none can give more than its floor.
        auto squeeze = [&](const std::vector<int>& fl) {
            w = natural;
            while (need(w, gap) > o.width) {
                std::size_t best = n;
                for (std::size_t i = 0; i < n; ++i)
                    if (shown[i] && w[i] > fl[i] && (best == n || w[i] - fl[i] > w[best] - fl[best])) best = i;
                if (best == n) return false;
                --w[best];
            }
            return true;
        };
        bool fits = false;
        for (std::size_t k = 0; k < steps.size() && !fits; ++k) {
            if (steps[k].drop) shown[steps[k].col] = false;
            else floors[steps[k].col] = std::min(natural[steps[k].col], columns[steps[k].col].shrinkTo);
            fits = squeeze(floors);
        }
        // Still too wide (very long addresses on a very narrow view): every column
        // may be cut, the last ones left out.
        if (!fits) {
            std::vector<int> ones(n, 1);
            for (std::size_t i = n; i-- > 0 && !fits;) {
                fits = squeeze(ones);
                if (!fits) {
                    std::size_t count = 0;
                    for (bool s : shown) count += s;
                    if (count > 1 && shown[i]) shown[i] = false;
                }
            }
            if (!fits) squeeze(ones);
        }
    }

    std::string t;
    auto line = [&](const Row& r, bool header) {
        std::string out;
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (!shown[i]) continue;
            const std::string& raw = header ? columns[i].header : (i < r.size() ? r[i].text : std::string());
            const std::string v = fitText(raw, w[i]);
            const std::string fill(static_cast<std::size_t>(std::max(0, w[i] - displayWidth(v))), ' ');
            const std::string& tag = header || i >= r.size() ? std::string() : r[i].tag;
            const std::string shownText = tag.empty() || v.empty() ? v : "[" + tag + "]" + v + "[-]";
            if (!first) out += std::string(static_cast<std::size_t>(gap), ' ');
            first = false;
            out += columns[i].right ? fill + shownText : shownText + fill;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        t += out + '\n';
    };
    line({}, true);
    for (const Row& r : rows) line(r, false);
    return t;
}

}  // namespace kestrova::table
