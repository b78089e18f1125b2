#include "tools/sttp-sim/session_wire.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kestrova::sim {

namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; U+FFFD for anything malformed.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i++);
    if (b0 < 0x80) return b0;
    int extra = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) extra = 1, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) extra = 2, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) extra = 3, cp = b0 & 0x07, min = 0x10000;
    else return 0xFFFD;
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (byte(i++) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

void putUnit(Bytes& out, uint16_t u, bool little) {
    if (little) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    } else {
        putU16(out, u);
    }
}

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

void element(std::string& out, std::string_view name, std::string_view value) {
    out += "    <";
    out += name;
    out += '>';
    out += xmlEscape(value);
    out += "</";
    out += name;
    out += ">\n";
}

// The columns of each table as the inline schema declares them: a reader must step
// over this element, which names every table without being a row of one.
void schema(std::string& out) {
    struct Table {
        const char* name;
        std::vector<std::pair<const char*, const char*>> columns;
    };
    const Table tables[] = {
        {"MeasurementDetail",
         {{"DeviceAcronym", "xs:string"}, {"ID", "xs:string"}, {"SignalID", "xs:string"}, {"PointTag", "xs:string"},
          {"SignalReference", "xs:string"}, {"SignalAcronym", "xs:string"}, {"PhasorSourceIndex", "xs:int"},
          {"Description", "xs:string"}, {"Enabled", "xs:boolean"}}},
        {"DeviceDetail",
         {{"Acronym", "xs:string"}, {"Name", "xs:string"}, {"UniqueID", "xs:string"}, {"FramesPerSecond", "xs:int"},
          {"Enabled", "xs:boolean"}}},
        {"PhasorDetail",
         {{"DeviceAcronym", "xs:string"}, {"Label", "xs:string"}, {"Type", "xs:string"}, {"Phase", "xs:string"},
          {"SourceIndex", "xs:int"}}},
        {"SchemaVersion", {{"VersionNumber", "xs:int"}}},
    };
    out += "  <xs:schema id=\"DataSet\" xmlns=\"\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
           "    <xs:element name=\"DataSet\">\n      <xs:complexType>\n"
           "        <xs:choice minOccurs=\"0\" maxOccurs=\"unbounded\">\n";
    for (const Table& t : tables) {
        out += "          <xs:element name=\"";
        out += t.name;
        out += "\">\n            <xs:complexType>\n              <xs:sequence>\n";
        for (auto [col, type] : t.columns) {
            out += "                <xs:element name=\"";
            out += col;
            out += "\" type=\"";
            out += type;
            out += "\" minOccurs=\"0\" />\n";
        }
        out += "              </xs:sequence>\n            </xs:complexType>\n          </xs:element>\n";
    }
    out += "        </xs:choice>\n      </xs:complexType>\n    </xs:element>\n  </xs:schema>\n";
}

}  // namespace

Bytes encodeText(std::string_view utf8, TextEncoding enc) {
    if (enc == TextEncoding::Utf8) {
        Bytes out;
        out.reserve(utf8.size());
        for (size_t i = 0; i < utf8.size();) {
            const size_t start = i;
            const uint32_t cp = nextCodePoint(utf8, i);
            if (cp == 0xFFFD && !(i - start == 3 && utf8.substr(start, 3) == "\xEF\xBF\xBD")) {
                out.insert(out.end(), {0xEF, 0xBF, 0xBD});
            } else {
                out.insert(out.end(), utf8.begin() + static_cast<std::ptrdiff_t>(start),
                           utf8.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        return out;
    }
    const bool little = enc == TextEncoding::Utf16LE;
    Bytes out;
    out.reserve(utf8.size() * 2);
    for (size_t i = 0; i < utf8.size();) {
        const uint32_t cp = nextCodePoint(utf8, i);
        if (cp < 0x10000) {
            putUnit(out, static_cast<uint16_t>(cp), little);
        } else {
            const uint32_t v = cp - 0x10000;
            putUnit(out, static_cast<uint16_t>(0xD800 | (v >> 10)), little);
            putUnit(out, static_cast<uint16_t>(0xDC00 | (v & 0x3FF)), little);
        }
    }
    return out;
}

uint32_t modesWord(const SubscriberModes& m) {
    uint32_t w = modes::Version2;
    switch (m.encoding) {
    case TextEncoding::Utf8: w |= modes::EncodingUtf8; break;
    case TextEncoding::Utf16LE: w |= modes::EncodingUtf16LE; break;
    case TextEncoding::Utf16BE: w |= modes::EncodingUtf16BE; break;
    }
    if (m.gzip) w |= modes::GZip | modes::CompressCache | modes::CompressMetadata;
    if (m.tssc) w |= modes::Tssc | (m.gzip ? modes::CompressPayload : 0);
    return w;
}

SessionModes sessionModesOf(uint32_t word) {
    SessionModes s;
    switch (word & modes::EncodingMask) {
    case modes::EncodingUtf16LE: s.encoding = TextEncoding::Utf16LE; break;
    case modes::EncodingUtf16BE: s.encoding = TextEncoding::Utf16BE; break;
    default: s.encoding = TextEncoding::Utf8; break;
    }
    const bool gzip = word & modes::GZip;
    s.compressMetadata = gzip && (word & modes::CompressMetadata);
    s.compressCache = gzip && (word & modes::CompressCache);
    return s;
}

std::string connectionString(std::optional<uint16_t> udpPort) {
    std::string s =
        "includeTime=true; processingInterval=-1; useMillisecondResolution=false; throttled=false; "
        "filterExpression={FILTER ActiveMeasurements WHERE SignalType <> 'STAT'}; "
        "assemblyInfo={source=sttp-sim; version=1.0}";
    if (udpPort) s += "; dataChannel={localport=" + std::to_string(*udpPort) + "}";
    return s;
}

Bytes modesPayload(uint32_t word) {
    Bytes out;
    putU32(out, word);
    return out;
}

Bytes metadataRefreshPayload(std::string_view filter, TextEncoding enc) {
    Bytes out;
    if (filter.empty()) return out;
    const Bytes text = encodeText(filter, enc);
    putU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes subscribePayload(bool compressed, std::string_view connection, TextEncoding enc) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(code::FlagCompact | (compressed ? code::FlagCompressed : 0)));
    const Bytes text = encodeText(connection, enc);
    putU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes gzipBytes(std::span<const uint8_t> data) {
    z_stream zs{};
    // 15 window bits + 16: a gzip header and trailer instead of the zlib ones.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(produced);
    return out;
}

std::string Guid::text() const {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

std::array<uint8_t, 16> Guid::mixedEndian() const {
    std::array<uint8_t, 16> m = b;
    std::swap(m[0], m[3]);
    std::swap(m[1], m[2]);
    std::swap(m[4], m[5]);
    std::swap(m[6], m[7]);
    return m;
}

Guid simGuid(uint32_t kind, uint64_t n) {
    Guid g;
    const uint64_t hi = splitmix((uint64_t{kind} << 40) ^ n);
    const uint64_t lo = splitmix(hi ^ 0x5EED5EED5EED5EEDULL);
    for (int i = 0; i < 8; ++i) {
        g.b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
        g.b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    g.b[6] = static_cast<uint8_t>(0x40 | (g.b[6] & 0x0F));  // version 4
    g.b[8] = static_cast<uint8_t>(0x80 | (g.b[8] & 0x3F));  // RFC 4122 variant
    return g;
}

SimCatalogue makeCatalogue(uint32_t points, uint32_t devices, uint32_t framesPerSecond) {
    SimCatalogue cat;
    cat.framesPerSecond = framesPerSecond;
    devices = std::max<uint32_t>(1, std::min(devices, std::max<uint32_t>(1, points)));
    cat.devices.reserve(devices);
    cat.signals.reserve(points);
    const uint32_t per = points / devices;
    const uint32_t rest = points % devices;
    uint32_t number = 1;
    for (uint32_t d = 0; d < devices; ++d) {
        SimDevice dev;
        dev.number = d + 1;
        char acr[32];
        std::snprintf(acr, sizeof acr, "SUB%02u_PMU", dev.number);
        dev.acronym = acr;
        dev.name = "Substation " + std::to_string(dev.number) + " PMU";
        dev.uniqueId = simGuid(2, dev.number);
        cat.devices.push_back(dev);
        const uint32_t count = per + (d < rest ? 1 : 0);
        for (uint32_t k = 0; k < count; ++k, ++number) {
            SimSignal s;
            s.number = number;
            s.device = d;
            s.signalId = simGuid(1, number);
            std::string tagSuffix, refSuffix, what;
            if (k == 0) {
                s.acronym = "FREQ", tagSuffix = "FREQ", refSuffix = "FQ", what = "Frequency";
            } else if (k == 1) {
                s.acronym = "DFDT", tagSuffix = "DFDT", refSuffix = "DF", what = "Frequency Delta (dF/dt)";
            } else if (k == 2) {
                s.acronym = "STAT", tagSuffix = "STAT", refSuffix = "SF", what = "Status Flags";
            } else {
                const uint32_t pair = (k - 3) / 2;  // 0-based phasor of this device
                const bool angle = (k - 3) % 2 == 1;
                const bool voltage = pair % 2 == 0;
                const uint32_t ordinal = pair / 2 + 1;
                s.phasorSourceIndex = pair + 1;
                s.acronym = std::string(voltage ? "VPH" : "IPH") + (angle ? "A" : "M");
                tagSuffix = s.acronym + std::to_string(ordinal);
                refSuffix = std::string(angle ? "PA" : "PM") + std::to_string(pair + 1);
                std::string label = std::string(voltage ? "Bus " : "Line ") + std::to_string(ordinal) +
                                    (voltage ? " Voltage" : " Current");
                what = label + (angle ? " Phase Angle" : " Magnitude");
                if (!angle) {
                    SimPhasor ph;
                    ph.device = d;
                    ph.label = label;
                    ph.type = voltage ? 'V' : 'I';
                    ph.sourceIndex = pair + 1;
                    cat.phasors.push_back(ph);
                }
            }
            s.pointTag = dev.acronym + ":" + tagSuffix;
            s.reference = dev.acronym + "-" + refSuffix;
            s.description = dev.name + " " + what;
            cat.signals.push_back(std::move(s));
        }
    }
    return cat;
}

std::string metadataXml(const SimCatalogue& cat, std::string_view declared) {
    std::string out;
    out.reserve(600 * cat.signals.size() + 4096);
    out += "<?xml version=\"1.0\" encoding=\"";
    out += declared;
    out += "\" standalone=\"yes\"?>\n<DataSet>\n";
    schema(out);
    for (const SimSignal& s : cat.signals) {
        out += "  <MeasurementDetail>\n";
        element(out, "DeviceAcronym", cat.devices[s.device].acronym);
        element(out, "ID", std::string(simSource) + ":" + std::to_string(s.number));
        element(out, "SignalID", s.signalId.text());
        element(out, "PointTag", s.pointTag);
        element(out, "SignalReference", s.reference);
        element(out, "SignalAcronym", s.acronym);
        if (s.phasorSourceIndex) element(out, "PhasorSourceIndex", std::to_string(s.phasorSourceIndex));
        element(out, "Description", s.description);
        element(out, "Enabled", "true");
        out += "  </MeasurementDetail>\n";
    }
    for (const SimDevice& d : cat.devices) {
        out += "  <DeviceDetail>\n";
        element(out, "Acronym", d.acronym);
        element(out, "Name", d.name);
        element(out, "UniqueID", d.uniqueId.text());
        element(out, "FramesPerSecond", std::to_string(cat.framesPerSecond));
        element(out, "Enabled", "true");
        out += "  </DeviceDetail>\n";
    }
    for (const SimPhasor& p : cat.phasors) {
        out += "  <PhasorDetail>\n";
        element(out, "DeviceAcronym", cat.devices[p.device].acronym);
        element(out, "Label", p.label);
        element(out, "Type", std::string(1, p.type));
        element(out, "Phase", "+");
        element(out, "SourceIndex", std::to_string(p.sourceIndex));
        out += "  </PhasorDetail>\n";
    }
    out += "  <SchemaVersion>\n";
    element(out, "VersionNumber", "14");
    out += "  </SchemaVersion>\n</DataSet>\n";
    return out;
}

Bytes metadataDocument(const SimCatalogue& cat, TextEncoding enc, bool bom, bool gzip) {
    Bytes doc;
    if (enc == TextEncoding::Utf8) {
        doc = encodeText(metadataXml(cat, "utf-8"), enc);
    } else {
        if (bom) {
            if (enc == TextEncoding::Utf16LE) doc = {0xFF, 0xFE};
            else doc = {0xFE, 0xFF};
        }
        const Bytes text = encodeText(metadataXml(cat, "utf-16"), enc);
        doc.insert(doc.end(), text.begin(), text.end());
    }
    return gzip ? gzipBytes(doc) : doc;
}

Bytes cacheImage(const SimCatalogue& cat, uint32_t runtimeBase, const Guid& subscriber, TextEncoding enc,
                 bool mixedEndianGuids) {
    const Bytes source = encodeText(simSource, enc);
    Bytes out;
    out.reserve(28 + cat.signals.size() * (32 + source.size()));
    putU32(out, 0);  // the image length, filled in at the end
    const auto putGuid = [&](const Guid& g) {
        const std::array<uint8_t, 16> b = mixedEndianGuids ? g.mixedEndian() : g.b;
        out.insert(out.end(), b.begin(), b.end());
    };
    putGuid(subscriber);
    putU32(out, static_cast<uint32_t>(cat.signals.size()));
    for (const SimSignal& s : cat.signals) {
        putU32(out, runtimeBase + s.number);
        putGuid(s.signalId);
        putU32(out, static_cast<uint32_t>(source.size()));
        out.insert(out.end(), source.begin(), source.end());
        putU64(out, s.number);
    }
    putU32(out, 0);  // no unauthorized signals
    const uint32_t len = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
    return out;
}

Bytes cachePayload(uint32_t slot, std::span<const uint8_t> image, bool gzip) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(slot & 1));
    if (gzip) {
        const Bytes z = gzipBytes(image);
        out.insert(out.end(), z.begin(), z.end());
    } else {
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

}  // namespace kestrova::sim
