// What a subscriber tells its publisher, read passively: the text encoding of a
// session, the operational modes word, the Subscribe command and its connection
// string, and the message line each command is shown as.
//
// Everything here is pure and bounded: hostile bytes give a value that says what was
// wrong, never a crash, and no input makes any of it allocate more than a small
// multiple of its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// The text encoding every string of a session follows (the operational modes say it;
// a monitor that did not see them tells it from the bytes).
enum class TextEncoding : uint8_t { Unknown, Utf16LE, Utf16BE, Utf8 };
// "unknown", "utf-16le", "utf-16be", "utf-8": published label values.
std::string_view encodingName(TextEncoding e);

// The bytes as UTF-8: UTF-16 converted (surrogate pairs joined), UTF-8 checked;
// anything that is no valid character becomes U+FFFD. Unknown is read as UTF-8.
// A byte-order mark at the start is dropped. At most maxChars characters are kept.
std::string decodeText(std::span<const uint8_t> bytes, TextEncoding enc, std::size_t maxChars = 1 << 20);

// Whether these bytes of text look like UTF-16LE: every other byte (the high one) 0,
// as "P\0P\0A\0" is. Used where the modes were not seen.
bool looksLikeUtf16LE(std::span<const uint8_t> bytes);

// The operational modes word of DefineOperationalModes.
struct OperationalModes {
    uint32_t word = 0;
    int version = 0;  // bits 0x1F
    bool gzip = false;  // 0x20: GZip allowed
    bool tssc = false;  // 0x40: TSSC allowed for data packets
    TextEncoding encoding = TextEncoding::Unknown;  // bits 0x300 (0x300 itself: Unknown)
    bool compressPayload = false;   // 0x20000000
    bool compressCache = false;     // 0x40000000 (and gzip)
    bool compressMetadata = false;  // 0x80000000 (and gzip)
};
OperationalModes decodeModes(uint32_t word);
// "GZip, TSSC" style summary of what is compressed and how: "none" when nothing is.
std::string compressionText(const OperationalModes& m);

// A connection string: key=value pairs separated by ';', a value holding ';' wrapped
// in braces (which nest), keys case-insensitive, spaces around keys and values
// trimmed, tokens without '=' skipped. Values are kept without their outer braces.
struct ConnectionString {
    std::vector<std::pair<std::string, std::string>> pairs;  // in order, as written
    // The value of the first pair whose key matches, case-insensitively.
    std::optional<std::string_view> get(std::string_view key) const;
};
// Nothing when the braces do not balance or a bound is passed (more than maxPairs
// pairs, braces nested deeper than maxDepth).
std::optional<ConnectionString> parseConnectionString(std::string_view text, std::size_t maxPairs = 1024,
                                                      int maxDepth = 32);
// "true"/"True"/"TRUE"/"1" and the false forms; nothing for anything else.
std::optional<bool> parseBool(std::string_view v);

// What a Subscribe command asked for.
struct Subscription {
    uint8_t flags = 0;        // 0x02 compact, 0x08 compressed (TSSC)
    bool compressed = false;  // flags & 0x08
    std::string connectionString;  // as sent, in UTF-8, at most 64 KiB kept
    std::string filterExpression;
    std::optional<bool> includeTime;
    std::optional<bool> useMillisecondResolution;
    std::optional<bool> throttled;
    std::optional<double> publishInterval;     // seconds, as written
    std::optional<int64_t> processingInterval;  // milliseconds
    std::optional<double> lagTime, leadTime;   // seconds, as written
    std::string startTimeConstraint, stopTimeConstraint;  // a historical replay when set
    std::optional<uint16_t> udpPort;  // dataChannel={localport=N} (or port=N)
    std::string software;  // assemblyInfo: "source version", as far as given
    bool historical() const { return !startTimeConstraint.empty(); }
};
// The Subscribe payload: flags, 4-byte length n, n bytes of connection string in the
// session encoding. Nothing when the payload is shorter than it says or the string
// does not parse.
std::optional<Subscription> parseSubscribe(std::span<const uint8_t> payload, TextEncoding enc);

// Whether a byte is a command code: 0x00-0x0D or 0xD0-0xDF. (Response codes are 0x80
// and above, outside both ranges.)
bool isCommandCode(uint8_t code);

// The message line text (without the time) for one command with its payload: its
// name from the command table, with the essentials of what it asks for (the modes of
// DefineOperationalModes, the filter, transport and compression of a Subscribe, the
// interval of UpdateProcessingInterval, the sequence of ConfirmBufferBlock). Codes
// whose meaning peers disagree on are shown by name only.
std::string commandText(uint8_t code, std::span<const uint8_t> payload, TextEncoding enc);

}  // namespace kestrova
