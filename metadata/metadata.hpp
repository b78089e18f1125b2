// A publisher's metadata, as far as naming its signals needs it: the rows of
// MeasurementDetail, DeviceDetail and PhasorDetail of the XML document a publisher
// answers MetadataRefresh with (plain or GZip, UTF-8 or UTF-16), read as a stream.
//
// The document is a data-set serialization: a root element of any name, an inline
// schema (skipped), then one element per row named after its table, each column a
// child element, NULL columns left out. Rows of other tables are skipped without
// being held. Reading is bounded: entity expansion is off (no document type is
// accepted), the inflated size, the rows and each field have caps, and invalid or
// truncated XML ends the reading with a note; the rows read until then are kept only
// when the document was whole (a cut document names nothing, rather than half).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "sttp/guid.hpp"
#include "sttp/session.hpp"

namespace kestrova::meta {

struct Measurement {
    Guid signalId;            // SignalID
    std::string id;           // ID: "SOURCE:n"
    std::string pointTag;     // PointTag
    std::string signalReference;  // SignalReference
    std::string signalAcronym;    // SignalAcronym: VPHM, FREQ, STAT, ...
    std::string deviceAcronym;    // DeviceAcronym
    std::string description;      // Description
    int phasorSourceIndex = 0;    // PhasorSourceIndex; 0: none
    bool enabled = true;          // Enabled
};

struct Device {
    std::string acronym;  // Acronym
    std::string name;     // Name
    std::string uniqueId;  // UniqueID
    std::string parentAcronym;
    std::string vendorAcronym;
    double framesPerSecond = 0;
    bool enabled = true;
};

struct Phasor {
    std::string deviceAcronym;
    std::string label;  // Label
    std::string type;   // Type: V or I
    std::string phase;  // Phase: A, B, C, +, -, 0
    int sourceIndex = 0;
};

struct Metadata {
    std::vector<Measurement> measurements;
    std::vector<Device> devices;
    std::vector<Phasor> phasors;
    std::string schemaVersion;
    TextEncoding encoding = TextEncoding::Unknown;  // as read
    bool compressed = false;

    // Indexes, made by index() (the parser calls it).
    std::unordered_map<Guid, uint32_t, GuidHash> bySignalId;
    std::unordered_map<std::string, uint32_t> byKey;        // ID ("PPA:12")
    std::unordered_map<std::string, uint32_t> deviceByAcronym;
    // Phasor rows by device acronym: a device has a few, a large system tens of
    // thousands, so a name is never looked up through all of them.
    std::unordered_map<std::string, std::vector<uint32_t>> phasorsByDevice;
    void index();

    const Measurement* bySignal(const Guid& g) const;
    const Measurement* byIdKey(std::string_view key) const;
    const Device* device(std::string_view acronym) const;
    // The PhasorDetail row of `deviceAcronym` with that SourceIndex, or null.
    const Phasor* phasor(std::string_view deviceAcronym, int sourceIndex) const;
    // Heap it holds, roughly: what the monitor's budget of names charges for it.
    std::size_t bytes() const;
};

struct MetadataLimits {
    std::size_t maxInflatedBytes = std::size_t{1} << 30;  // the XML text
    std::size_t maxRows = 2000000;                          // of the three tables together
    std::size_t maxFieldBytes = 4096;                       // one column's text
};

struct MetadataResult {
    std::shared_ptr<const Metadata> metadata;  // null when the document could not be read
    std::string note;  // why not, for people: "metadata XML invalid at line 3: ...", "metadata truncated", ...
};

// `payload`: the Succeeded payload (GZip is sniffed: 1F 8B); `enc`: the session's
// encoding when known, else it is told from the document (a byte-order mark, "<\0",
// or the declaration). An empty payload gives an empty metadata set, no note.
MetadataResult parseMetadata(std::span<const uint8_t> payload, TextEncoding enc, const MetadataLimits& limits = {});

// A saved metadata document (the same XML, GZip or plain), for --metadata. The error
// names the file and what was wrong.
Error loadMetadataFile(const std::string& path, MetadataResult& out, const MetadataLimits& limits = {});

}  // namespace kestrova::meta
