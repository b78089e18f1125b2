// The session around the data packets, as bytes: the subscriber's commands
// (operational modes, metadata refresh, subscribe with its connection string), the
// publisher's metadata document and signal index cache, and the names of the
// simulated signals both of them are built from. Pure like wire.hpp: no sockets, no
// clocks, so every byte can be checked in a test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sttp-sim/wire.hpp"

namespace kestrova::sim {

namespace code {
inline constexpr uint8_t DefineOperationalModes = 0x06;
inline constexpr uint8_t ConfirmUpdateSignalIndexCache = 0x0A;
}  // namespace code

// Bits of the DefineOperationalModes word.
namespace modes {
inline constexpr uint32_t VersionMask = 0x0000001F;
inline constexpr uint32_t Version2 = 0x00000002;
inline constexpr uint32_t GZip = 0x00000020;
inline constexpr uint32_t Tssc = 0x00000040;
inline constexpr uint32_t EncodingMask = 0x00000300;
inline constexpr uint32_t EncodingUtf16LE = 0x00000000;
inline constexpr uint32_t EncodingUtf16BE = 0x00000100;
inline constexpr uint32_t EncodingUtf8 = 0x00000200;
inline constexpr uint32_t CompressPayload = 0x20000000;
inline constexpr uint32_t CompressCache = 0x40000000;
inline constexpr uint32_t CompressMetadata = 0x80000000;
}  // namespace modes

// How every string of a session is written.
enum class TextEncoding { Utf8, Utf16LE, Utf16BE };

// UTF-8 text (as the simulator holds it) in the session's encoding. Malformed UTF-8
// bytes become U+FFFD so the output is always well formed.
Bytes encodeText(std::string_view utf8, TextEncoding enc);

// What the subscriber asks for in its modes word.
struct SubscriberModes {
    TextEncoding encoding = TextEncoding::Utf8;
    bool gzip = true;   // GZip allowed, metadata and cache compressed
    bool tssc = false;  // TSSC allowed, payload compressed (with gzip)
};
uint32_t modesWord(const SubscriberModes& m);

// What the publisher takes from a modes word: the encoding (the reserved fourth
// value reads as UTF-8) and which of the two documents it compresses.
struct SessionModes {
    TextEncoding encoding = TextEncoding::Utf8;
    bool compressMetadata = false;
    bool compressCache = false;
};
SessionModes sessionModesOf(uint32_t word);

// The connection string the simulator's subscriber sends; `udpPort` adds a data
// channel request.
std::string connectionString(std::optional<uint16_t> udpPort = std::nullopt);

// Command payloads (the command code and frame prefix come from buildCommandFrame).
Bytes modesPayload(uint32_t word);
// Empty without a filter; else its byte length and the filter in the session encoding.
Bytes metadataRefreshPayload(std::string_view filter, TextEncoding enc);
// Flags (Compact always, Compressed for TSSC), byte length, connection string.
Bytes subscribePayload(bool compressed, std::string_view connection, TextEncoding enc);

// RFC 1952 stream of `data` (zlib, gzip header).
Bytes gzipBytes(std::span<const uint8_t> data);

// A GUID as its 16 bytes in the order of its text form.
struct Guid {
    std::array<uint8_t, 16> b{};
    std::string text() const;  // lower-case 8-4-4-4-12
    // The other platform's order: the first three groups byte-swapped.
    std::array<uint8_t, 16> mixedEndian() const;
    bool operator==(const Guid&) const = default;
};
// Deterministic version-4-shaped GUIDs: the same (kind, n) always gives the same one.
Guid simGuid(uint32_t kind, uint64_t n);

// The simulated signals: signals 1..N spread over D devices in contiguous blocks,
// each device's signals in the order FREQ, DFDT, STAT, then phasor magnitude/angle
// pairs (voltage 1, current 1, voltage 2, ...).
struct SimDevice {
    uint32_t number = 0;  // 1..D
    std::string acronym;  // SUB03_PMU
    std::string name;     // Substation 3 PMU
    Guid uniqueId;
};
struct SimPhasor {
    uint32_t device = 0;  // index into devices
    std::string label;    // Bus 1 Voltage
    char type = 'V';      // V or I
    uint32_t sourceIndex = 0;
};
struct SimSignal {
    uint32_t number = 0;  // 1..N: the point number and the signal faults' ID
    uint32_t device = 0;  // index into devices
    Guid signalId;
    std::string acronym;    // FREQ, DFDT, STAT, VPHM, VPHA, IPHM, IPHA
    std::string pointTag;   // SUB03_PMU:VPHM1
    std::string reference;  // SUB03_PMU-PM1
    std::string description;
    uint32_t phasorSourceIndex = 0;  // 0: not a phasor (the column is left out)
};
inline constexpr const char* simSource = "SIM";

struct SimCatalogue {
    std::vector<SimDevice> devices;
    std::vector<SimSignal> signals;  // signals[i].number == i + 1
    std::vector<SimPhasor> phasors;
    uint32_t framesPerSecond = 30;
};
SimCatalogue makeCatalogue(uint32_t points, uint32_t devices, uint32_t framesPerSecond);

// The metadata document as UTF-8 XML text, with a declaration naming `declared`.
std::string metadataXml(const SimCatalogue& cat, std::string_view declared = "utf-8");
// The document as it goes on the wire: in `enc` (UTF-16 with a byte-order mark when
// `bom`, else only the declaration names it), GZip-compressed when `gzip`.
Bytes metadataDocument(const SimCatalogue& cat, TextEncoding enc, bool bom, bool gzip);

// The signal index cache image: runtime ID of signal n is `runtimeBase + n`.
Bytes cacheImage(const SimCatalogue& cat, uint32_t runtimeBase, const Guid& subscriber, TextEncoding enc,
                 bool mixedEndianGuids);
// The UpdateSignalIndexCache payload: slot byte, then the image, compressed or not.
Bytes cachePayload(uint32_t slot, std::span<const uint8_t> image, bool gzip);

}  // namespace kestrova::sim
