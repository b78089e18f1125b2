// Text decoding, the modes word, the connection string and the message lines of
// commands. Every loop here walks its input once; nothing recurses on what a peer
// sent (a nested connection-string value is parsed again only by the caller that
// wants it, one level at a time).
#include "sttp/session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>

#include "sttp/constants.hpp"

namespace kestrova {

namespace {

constexpr char32_t Replacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decodeUtf16(std::span<const uint8_t> b, bool littleEndian, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(b.size(), maxChars));
    auto unit = [&](std::size_t i) -> char32_t {
        return littleEndian ? char32_t(b[i] | (b[i + 1] << 8)) : char32_t((b[i] << 8) | b[i + 1]);
    };
    std::size_t i = 0, chars = 0;
    for (; i + 1 < b.size() && chars < maxChars; ++chars) {
        const char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < b.size()) {
                const char32_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            appendUtf8(out, Replacement);  // a high surrogate with no low one after it
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, Replacement);  // a low surrogate alone
        } else {
            appendUtf8(out, u);
        }
    }
    // An odd byte left over is half a character.
    if (i < b.size() && chars < maxChars) appendUtf8(out, Replacement);
    return out;
}

// UTF-8 checked the way decoders agree on: each maximal ill-formed part (an overlong
// or surrogate form, a stray continuation byte, a sequence cut short) becomes one
// U+FFFD.
std::string decodeUtf8(std::span<const uint8_t> b, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(b.size(), maxChars));
    std::size_t i = 0, chars = 0;
    while (i < b.size() && chars < maxChars) {
        const uint8_t c = b[i];
        ++chars;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int need;
        uint8_t lo = 0x80, hi = 0xBF;  // the range the second byte must fall in
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;  // overlong below U+10000
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            appendUtf8(out, Replacement);  // continuation byte alone, C0/C1, F5-FF
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            const uint8_t lim_lo = k == 0 ? lo : 0x80, lim_hi = k == 0 ? hi : 0xBF;
            if (j >= b.size() || b[j] < lim_lo || b[j] > lim_hi) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
        else appendUtf8(out, Replacement);
        i = j;
    }
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A value wrapped in one pair of braces that belong together ("{a;{b}}", not "{a}{b}")
// loses them; anything else is kept as written. The caller has checked the balance.
std::string_view unwrap(std::string_view v) {
    if (v.size() < 2 || v.front() != '{' || v.back() != '}') return v;
    int depth = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '{') ++depth;
        else if (v[i] == '}' && --depth == 0) return i + 1 == v.size() ? trim(v.substr(1, v.size() - 2)) : v;
    }
    return v;
}

template <class T>
std::optional<T> number(std::string_view v) {
    T x{};
    const char* end = v.data() + v.size();
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    auto [p, ec] = std::from_chars(v.data(), end, x);
    if (ec != std::errc() || p != end || v.empty()) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(x)) return std::nullopt;
    }
    return x;
}

uint32_t be32(std::span<const uint8_t> b, std::size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Peer text made fit for one line of the message pane: control characters (C0, DEL,
// C1) become spaces, and past maxChars characters it ends with "…".
std::string oneLine(std::string_view s, std::size_t maxChars = 160) {
    std::string out;
    out.reserve(s.size() < maxChars * 4 ? s.size() : maxChars * 4);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > s.size()) len = s.size() - i;
        if (chars == maxChars) {
            out += "\xE2\x80\xA6";
            break;
        }
        ++chars;
        if (c < 0x20 || c == 0x7F) out += ' ';
        else if (c == 0xC2 && len == 2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) out += ' ';
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string_view displayEncoding(TextEncoding e) {
    switch (e) {
    case TextEncoding::Utf16LE: return "UTF-16LE";
    case TextEncoding::Utf16BE: return "UTF-16BE";
    case TextEncoding::Utf8: return "UTF-8";
    case TextEncoding::Unknown: break;
    }
    return "unknown encoding";
}

std::string seconds(double s) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, s);
    return ec == std::errc() ? std::string(buf, p) + " s" : std::string("? s");
}

std::string subscribeText(std::span<const uint8_t> payload, TextEncoding enc) {
    if (payload.size() < 5) return "Subscribe: truncated";
    const auto sub = parseSubscribe(payload, enc);
    if (!sub) {
        const uint32_t n = be32(payload, 1);
        return n > payload.size() - 5 ? "Subscribe: truncated" : "Subscribe: connection string unreadable";
    }
    std::string t = "Subscribe: ";
    t += sub->compressed ? "TSSC" : "compact";
    t += sub->udpPort ? " over UDP port " + std::to_string(*sub->udpPort) : std::string(" over TCP");
    if (sub->historical()) {
        t += ", historical from " + oneLine(sub->startTimeConstraint, 40);
        if (!sub->stopTimeConstraint.empty()) t += " to " + oneLine(sub->stopTimeConstraint, 40);
    }
    if (sub->includeTime == false) t += ", no time";
    if (sub->throttled == true) t += ", throttled";
    if (sub->publishInterval && sub->throttled == true) t += " every " + seconds(*sub->publishInterval);
    if (sub->processingInterval) t += ", processing interval " + std::to_string(*sub->processingInterval) + " ms";
    if (!sub->software.empty()) t += ", from " + oneLine(sub->software, 60);
    if (!sub->filterExpression.empty()) t += ", filter " + oneLine(sub->filterExpression);
    return t;
}

}  // namespace

std::string_view encodingName(TextEncoding e) {
    switch (e) {
    case TextEncoding::Utf16LE: return "utf-16le";
    case TextEncoding::Utf16BE: return "utf-16be";
    case TextEncoding::Utf8: return "utf-8";
    case TextEncoding::Unknown: break;
    }
    return "unknown";
}

std::string decodeText(std::span<const uint8_t> bytes, TextEncoding enc, std::size_t maxChars) {
    switch (enc) {
    case TextEncoding::Utf16LE:
        if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) bytes = bytes.subspan(2);
        return decodeUtf16(bytes, true, maxChars);
    case TextEncoding::Utf16BE:
        if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) bytes = bytes.subspan(2);
        return decodeUtf16(bytes, false, maxChars);
    case TextEncoding::Utf8:
    case TextEncoding::Unknown: break;
    }
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
    return decodeUtf8(bytes, maxChars);
}

bool looksLikeUtf16LE(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return true;
    if (bytes.size() < 2 || bytes.size() % 2) return false;
    for (std::size_t i = 1; i < bytes.size(); i += 2)
        if (bytes[i] != 0) return false;
    return true;
}

OperationalModes decodeModes(uint32_t word) {
    OperationalModes m;
    m.word = word;
    m.version = static_cast<int>(word & 0x1F);
    m.gzip = word & 0x20;
    m.tssc = word & 0x40;
    switch (word & 0x300) {
    case 0x000: m.encoding = TextEncoding::Utf16LE; break;
    case 0x100: m.encoding = TextEncoding::Utf16BE; break;
    case 0x200: m.encoding = TextEncoding::Utf8; break;
    default: m.encoding = TextEncoding::Unknown; break;
    }
    m.compressPayload = word & 0x20000000;
    // The cache and the metadata are compressed only when GZip is allowed as well.
    m.compressCache = m.gzip && (word & 0x40000000);
    m.compressMetadata = m.gzip && (word & 0x80000000);
    return m;
}

std::string compressionText(const OperationalModes& m) {
    std::string t;
    if (m.compressCache && m.compressMetadata) t = "GZip";
    else if (m.compressMetadata) t = "GZip metadata";
    else if (m.compressCache) t = "GZip signal index cache";
    if (m.compressPayload) {
        if (!t.empty()) t += ", ";
        // Payload compression without the TSSC bit is an older form the monitor does
        // not decode; it is named, not guessed at.
        t += m.tssc ? "TSSC" : "compressed payload without TSSC";
    }
    return t.empty() ? "none" : t;
}

std::optional<std::string_view> ConnectionString::get(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (equalsNoCase(k, key)) return std::string_view(v);
    return std::nullopt;
}

std::optional<ConnectionString> parseConnectionString(std::string_view text, std::size_t maxPairs, int maxDepth) {
    ConnectionString cs;
    int depth = 0;
    std::size_t start = 0, eq = std::string_view::npos;
    auto finish = [&](std::size_t end) -> bool {
        const std::string_view token = text.substr(start, end - start);
        if (eq != std::string_view::npos) {
            const std::string_view key = trim(token.substr(0, eq - start));
            if (!key.empty()) {
                if (cs.pairs.size() == maxPairs) return false;
                cs.pairs.emplace_back(std::string(key), std::string(unwrap(trim(token.substr(eq - start + 1)))));
            }
        }
        start = end + 1;
        eq = std::string_view::npos;
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            if (++depth > maxDepth) return std::nullopt;
        } else if (c == '}') {
            if (--depth < 0) return std::nullopt;
        } else if (depth == 0) {
            if (c == '=' && eq == std::string_view::npos) eq = i;
            else if (c == ';' && !finish(i)) return std::nullopt;
        }
    }
    if (depth != 0) return std::nullopt;
    if (!finish(text.size())) return std::nullopt;
    return cs;
}

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || equalsNoCase(v, "true")) return true;
    if (v == "0" || equalsNoCase(v, "false")) return false;
    return std::nullopt;
}

std::optional<Subscription> parseSubscribe(std::span<const uint8_t> payload, TextEncoding enc) {
    if (payload.size() < 5) return std::nullopt;
    const uint32_t n = be32(payload, 1);
    if (n > payload.size() - 5) return std::nullopt;
    const auto bytes = payload.subspan(5, n);
    // A monitor that missed the modes tells UTF-16LE from its zero high bytes.
    if (enc == TextEncoding::Unknown && looksLikeUtf16LE(bytes)) enc = TextEncoding::Utf16LE;
    const std::string text = decodeText(bytes, enc);
    const auto cs = parseConnectionString(text);
    if (!cs) return std::nullopt;

    Subscription s;
    s.flags = payload[0];
    s.compressed = s.flags & 0x08;
    constexpr std::size_t keep = 64 * 1024;
    s.connectionString = text.substr(0, keep);
    // Cut on a character boundary.
    if (text.size() > keep)
        while (!s.connectionString.empty() && (static_cast<unsigned char>(text[s.connectionString.size()]) & 0xC0) == 0x80)
            s.connectionString.pop_back();
    auto str = [&](std::string_view key) { return std::string(cs->get(key).value_or("")); };
    auto flag = [&](std::string_view key) -> std::optional<bool> {
        auto v = cs->get(key);
        return v ? parseBool(*v) : std::nullopt;
    };
    auto real = [&](std::string_view key) -> std::optional<double> {
        auto v = cs->get(key);
        return v ? number<double>(*v) : std::nullopt;
    };
    s.filterExpression = str("filterExpression");
    s.includeTime = flag("includeTime");
    s.useMillisecondResolution = flag("useMillisecondResolution");
    s.throttled = flag("throttled");
    s.publishInterval = real("publishInterval");
    if (auto v = cs->get("processingInterval")) s.processingInterval = number<int64_t>(*v);
    s.lagTime = real("lagTime");
    s.leadTime = real("leadTime");
    s.startTimeConstraint = str("startTimeConstraint");
    s.stopTimeConstraint = str("stopTimeConstraint");
    if (auto v = cs->get("dataChannel")) {
        if (auto inner = parseConnectionString(*v)) {
            auto port = inner->get("localport");
            if (!port) port = inner->get("port");
            if (port)
                if (auto p = number<uint32_t>(*port); p && *p >= 1 && *p <= 65535) s.udpPort = static_cast<uint16_t>(*p);
        }
    }
    if (auto v = cs->get("assemblyInfo")) {
        if (auto inner = parseConnectionString(*v)) {
            const std::string_view source = inner->get("source").value_or("");
            const std::string_view version = inner->get("version").value_or("");
            s.software = std::string(source);
            if (!source.empty() && !version.empty()) s.software += ' ';
            s.software += version;
        }
    }
    return s;
}

bool isCommandCode(uint8_t code) { return code <= 0x0D || (code >= 0xD0 && code <= 0xDF); }

std::string commandText(uint8_t code, std::span<const uint8_t> payload, TextEncoding enc) {
    const std::string name = String(ServerCommandEnum{code});
    switch (code) {
    case ServerCommand::DefineOperationalModes: {
        if (payload.size() < 4) return name + ": modes word missing";
        const OperationalModes m = decodeModes(be32(payload, 0));
        const std::string comp = compressionText(m);
        return name + ": version " + std::to_string(m.version) + ", " + std::string(displayEncoding(m.encoding)) + ", " +
               (comp == "none" ? std::string("no compression") : comp);
    }
    case ServerCommand::Subscribe: return subscribeText(payload, enc);
    case ServerCommand::MetadataRefresh: {
        if (payload.size() < 4) return name;
        const uint32_t n = be32(payload, 0);
        if (n > payload.size() - 4) return name + ": filter truncated";
        auto bytes = payload.subspan(4, n);
        if (enc == TextEncoding::Unknown && looksLikeUtf16LE(bytes)) enc = TextEncoding::Utf16LE;
        const std::string filter = decodeText(bytes, enc, 1024);
        return filter.empty() ? name : name + ": " + oneLine(filter);
    }
    case ServerCommand::UpdateProcessingInterval:
        if (payload.size() < 4) return name + ": interval missing";
        return name + ": " + std::to_string(static_cast<int32_t>(be32(payload, 0))) + " ms";
    case ServerCommand::ConfirmBufferBlock:
        if (payload.size() < 4) return name + ": sequence missing";
        return name + " " + std::to_string(be32(payload, 0));
    case ServerCommand::ConfirmNotification: {
        if (payload.size() < 4) return name;
        static constexpr char hex[] = "0123456789abcdef";
        std::string h;
        for (int i = 0; i < 4; ++i) {
            h += hex[payload[i] >> 4];
            h += hex[payload[i] & 15];
        }
        return name + " " + h;
    }
    default: break;
    }
    if (code >= 0xD0 && code <= 0xDF && !payload.empty()) return name + " (" + std::to_string(payload.size()) + " bytes)";
    return name;
}

}  // namespace kestrova
