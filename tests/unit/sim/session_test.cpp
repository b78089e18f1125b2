// The session's bytes: the subscriber's commands, the signal index cache image and
// the metadata document, each read back here from the wire layouts (the document
// with the XML parser).
#include <gtest/gtest.h>

#include <expat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/sim/session_reader.hpp"
#include "tools/sttp-sim/session_wire.hpp"
#include "tools/sttp-sim/sim.hpp"

namespace kestrova::sim {
namespace {

using namespace testing_reader;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes utf16le(std::string_view s) {
    Bytes out;
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes u32be(uint32_t v) {
    Bytes out;
    putU32(out, v);
    return out;
}

const std::string wantConnection =
    "includeTime=true; processingInterval=-1; useMillisecondResolution=false; throttled=false; "
    "filterExpression={FILTER ActiveMeasurements WHERE SignalType <> 'STAT'}; "
    "assemblyInfo={source=sttp-sim; version=1.0}";

TEST(SimCommands, ModesWordForEachOption) {
    struct Case {
        const char* name;
        SubscriberModes modes;
        uint32_t word;
    };
    const Case cases[] = {
        {"default: utf8, gzip, compact", {TextEncoding::Utf8, true, false}, 0xC0000222},
        {"utf8, gzip, tssc", {TextEncoding::Utf8, true, true}, 0xE0000262},
        {"utf8, no gzip, tssc", {TextEncoding::Utf8, false, true}, 0x00000242},
        {"utf16le, gzip", {TextEncoding::Utf16LE, true, false}, 0xC0000022},
        {"utf16le, no gzip", {TextEncoding::Utf16LE, false, false}, 0x00000002},
        {"utf16be, gzip, tssc", {TextEncoding::Utf16BE, true, true}, 0xE0000162},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modesWord(c.modes), c.word) << c.name;
        // What the publisher makes of the word it receives.
        const SessionModes s = sessionModesOf(c.word);
        EXPECT_EQ(s.encoding, c.modes.encoding) << c.name;
        EXPECT_EQ(s.compressMetadata, c.modes.gzip) << c.name;
        EXPECT_EQ(s.compressCache, c.modes.gzip) << c.name;
    }
    // Compression needs the GZip bit and the document's own bit.
    EXPECT_FALSE(sessionModesOf(0xC0000202).compressMetadata);
    EXPECT_FALSE(sessionModesOf(0x00000222).compressCache);
    EXPECT_TRUE(sessionModesOf(0x40000222).compressCache);
    EXPECT_FALSE(sessionModesOf(0x40000222).compressMetadata);
    EXPECT_EQ(sessionModesOf(0x00000302).encoding, TextEncoding::Utf8);
}

TEST(SimCommands, OpeningFramesByteByByte) {
    struct Case {
        const char* name;
        SubscribeOptions opts;
        Bytes want;
    };
    std::vector<Case> cases;
    {
        SubscribeOptions o;  // modes, bare metadata refresh, compact subscribe in UTF-8
        const Bytes conn = ascii(wantConnection);
        cases.push_back({"default", o,
                         cat({{0, 0, 0, 5, 0x06, 0xC0, 0x00, 0x02, 0x22},
                              {0, 0, 0, 1, 0x01},
                              u32be(static_cast<uint32_t>(1 + 1 + 4 + conn.size())),
                              {0x02, 0x02},
                              u32be(static_cast<uint32_t>(conn.size())),
                              conn})});
    }
    {
        SubscribeOptions o;  // everything in UTF-16LE, TSSC, no GZip, a filter, a data channel
        o.modes = {TextEncoding::Utf16LE, false, true};
        o.metadataFilter = "FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'";
        o.udpPort = 9000;
        const Bytes filter = utf16le(o.metadataFilter);
        const Bytes conn = utf16le(wantConnection + "; dataChannel={localport=9000}");
        cases.push_back({"utf16le tssc filter udp", o,
                         cat({{0, 0, 0, 5, 0x06, 0x00, 0x00, 0x00, 0x42},
                              u32be(static_cast<uint32_t>(1 + 4 + filter.size())),
                              {0x01},
                              u32be(static_cast<uint32_t>(filter.size())),
                              filter,
                              u32be(static_cast<uint32_t>(1 + 1 + 4 + conn.size())),
                              {0x02, 0x0A},
                              u32be(static_cast<uint32_t>(conn.size())),
                              conn})});
    }
    {
        SubscribeOptions o;  // no metadata refresh at all
        o.metadata = false;
        o.metadataFilter = "ignored without a refresh";
        const Bytes conn = ascii(wantConnection);
        cases.push_back({"no metadata", o,
                         cat({{0, 0, 0, 5, 0x06, 0xC0, 0x00, 0x02, 0x22},
                              u32be(static_cast<uint32_t>(1 + 1 + 4 + conn.size())),
                              {0x02, 0x02},
                              u32be(static_cast<uint32_t>(conn.size())),
                              conn})});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(subscriberOpening(c.opts), c.want) << c.name;
        // The resubscribe is the opening's last frame alone.
        const Bytes sub = subscribeCommand(c.opts);
        ASSERT_LE(sub.size(), c.want.size()) << c.name;
        EXPECT_TRUE(std::equal(sub.begin(), sub.end(), c.want.end() - static_cast<std::ptrdiff_t>(sub.size()))) << c.name;
    }
}

TEST(SimText, EncodingsOfNonAsciiText) {
    // U+00E9 (2 UTF-8 bytes), U+20AC (3), U+1F600 (4: a surrogate pair in UTF-16).
    const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(encodeText(text, TextEncoding::Utf8), ascii(text));
    EXPECT_EQ(encodeText(text, TextEncoding::Utf16LE), (Bytes{0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(encodeText(text, TextEncoding::Utf16BE), (Bytes{0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}));
    // Malformed input comes out well formed: a lone continuation byte, a cut sequence.
    EXPECT_EQ(encodeText("a\x80" "b\xE2\x82", TextEncoding::Utf16LE),
              (Bytes{'a', 0, 0xFD, 0xFF, 'b', 0, 0xFD, 0xFF}));
    EXPECT_EQ(encodeText("a\x80", TextEncoding::Utf8), (Bytes{'a', 0xEF, 0xBF, 0xBD}));
}

TEST(SimGuid, TextAndBothByteOrders) {
    Guid g;
    for (int i = 0; i < 15; ++i) g.b[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 0x11 + 1);
    g.b[15] = 0xF0;
    EXPECT_EQ(g.text(), "01122334-4556-6778-899a-abbccddeeff0");
    const std::array<uint8_t, 16> mixed{0x34, 0x23, 0x12, 0x01, 0x56, 0x45, 0x78, 0x67,
                                        0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};
    EXPECT_EQ(g.mixedEndian(), mixed);
    // Deterministic, distinct per signal, and shaped like version 4.
    EXPECT_EQ(simGuid(1, 7), simGuid(1, 7));
    EXPECT_NE(simGuid(1, 7), simGuid(1, 8));
    EXPECT_NE(simGuid(1, 7), simGuid(2, 7));
    EXPECT_EQ(simGuid(1, 7).text()[14], '4');
}

TEST(SimCatalogue, NamesSpreadOverDevices) {
    const SimCatalogue c = makeCatalogue(12, 2, 30);
    ASSERT_EQ(c.signals.size(), 12u);
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[1].acronym, "SUB02_PMU");
    EXPECT_EQ(c.devices[1].name, "Substation 2 PMU");
    const char* tags[] = {"SUB01_PMU:FREQ",  "SUB01_PMU:DFDT",  "SUB01_PMU:STAT",  "SUB01_PMU:VPHM1",
                          "SUB01_PMU:VPHA1", "SUB01_PMU:IPHM1", "SUB02_PMU:FREQ",  "SUB02_PMU:DFDT",
                          "SUB02_PMU:STAT",  "SUB02_PMU:VPHM1", "SUB02_PMU:VPHA1", "SUB02_PMU:IPHM1"};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(c.signals[i].pointTag, tags[i]) << i;
        EXPECT_EQ(c.signals[i].number, i + 1);
    }
    // An uneven split gives the first devices one more; more devices than points
    // cannot leave a device empty.
    const SimCatalogue u = makeCatalogue(7, 3, 30);
    EXPECT_EQ(u.signals[2].device, 0u);
    EXPECT_EQ(u.signals[3].device, 1u);
    EXPECT_EQ(u.signals[6].device, 2u);
    EXPECT_EQ(makeCatalogue(2, 5, 30).devices.size(), 2u);
}

// ---- the signal index cache ----

TEST(SimCache, ImageBytesInBothEncodingsAndGuidOrders) {
    const SimCatalogue c = makeCatalogue(3, 1, 30);
    const Guid subscriber = simGuid(3, 1);
    struct Case {
        TextEncoding enc;
        bool mixed;
        Bytes source;
    };
    const Case cases[] = {
        {TextEncoding::Utf8, false, {'S', 'I', 'M'}},
        {TextEncoding::Utf16LE, false, {'S', 0, 'I', 0, 'M', 0}},
        {TextEncoding::Utf8, true, {'S', 'I', 'M'}},
        {TextEncoding::Utf16LE, true, {'S', 0, 'I', 0, 'M', 0}},
    };
    for (const auto& k : cases) {
        const Bytes img = cacheImage(c, 1000, subscriber, k.enc, k.mixed);
        // 4 + 16 + 4, per entry 4 + 16 + 4 + source + 8, then the unauthorized count.
        EXPECT_EQ(img.size(), 28 + 3 * (32 + k.source.size()));
        const CacheImage r = readCacheImage(img);
        EXPECT_EQ(r.subscriber, k.mixed ? subscriber.mixedEndian() : subscriber.b);
        ASSERT_EQ(r.entries.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.entries[i].runtimeId, 1001 + i);
            EXPECT_EQ(r.entries[i].point, i + 1);
            EXPECT_EQ(r.entries[i].source, k.source);
            EXPECT_EQ(r.entries[i].signalId, k.mixed ? c.signals[i].signalId.mixedEndian() : c.signals[i].signalId.b);
        }
    }
    // The first entry, whole, in RFC order: the bytes of the SignalID text.
    const Bytes img = cacheImage(c, 0, subscriber, TextEncoding::Utf8, false);
    std::string hex;
    for (size_t i = 28; i < 44; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", img[i]);
        hex += b;
        if (i == 31 || i == 33 || i == 35 || i == 37) hex += '-';
    }
    EXPECT_EQ(be(img, 24, 4), 1u);
    EXPECT_EQ(hex, c.signals[0].signalId.text());
}

TEST(SimCache, PayloadSlotAndGzip) {
    const SimCatalogue c = makeCatalogue(50, 2, 30);
    const Bytes img = cacheImage(c, 0, simGuid(3, 1), TextEncoding::Utf16LE, false);
    for (uint32_t slot : {0u, 1u}) {
        const Bytes plain = cachePayload(slot, img, false);
        ASSERT_EQ(plain.size(), img.size() + 1);
        EXPECT_EQ(plain[0], slot);
        EXPECT_TRUE(std::equal(img.begin(), img.end(), plain.begin() + 1));
        const Bytes z = cachePayload(slot, img, true);
        EXPECT_EQ(z[0], slot);
        const Bytes rest(z.begin() + 1, z.end());
        EXPECT_EQ(rest[0], 0x1F);
        EXPECT_EQ(rest[1], 0x8B);
        EXPECT_LT(rest.size(), img.size());
        EXPECT_EQ(gunzip(rest), img);
    }
}

// ---- the metadata document ----

// Rows of a data-set document: table name -> rows of column -> text. The inline
// schema is stepped over; the root's name is recorded.
struct Rows {
    std::string root;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> tables;
    int schemaElements = 0;
};
struct ParseState {
    Rows rows;
    int depth = 0;
    int schemaDepth = 0;  // > 0 while inside xs:schema
    std::string table, column, text;
};

Rows parseDataSet(const Bytes& doc) {
    ParseState st;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char**) {
            auto& s = *static_cast<ParseState*>(u);
            const std::string n = name;
            ++s.depth;
            if (s.schemaDepth > 0 || n == "xs:schema") {
                ++s.schemaDepth;
                ++s.rows.schemaElements;
            } else if (s.depth == 1) {
                s.rows.root = n;
            } else if (s.depth == 2) {
                s.table = n;
                s.rows.tables[n].emplace_back();
            } else if (s.depth == 3) {
                s.column = n;
                s.text.clear();
            }
        },
        [](void* u, const XML_Char*) {
            auto& s = *static_cast<ParseState*>(u);
            if (s.schemaDepth > 0) --s.schemaDepth;
            else if (s.depth == 3) s.rows.tables[s.table].back()[s.column] = s.text;
            --s.depth;
        });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int len) {
        auto& s = *static_cast<ParseState*>(u);
        if (s.depth == 3 && s.schemaDepth == 0) s.text.append(t, static_cast<size_t>(len));
    });
    const bool ok = XML_Parse(p, reinterpret_cast<const char*>(doc.data()), static_cast<int>(doc.size()), 1) ==
                    XML_STATUS_OK;
    std::string err = ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    if (!ok) throw std::runtime_error("XML: " + err);
    return st.rows;
}

TEST(SimMetadata, DocumentInEveryEncodingParsesToTheSameRows) {
    const SimCatalogue c = makeCatalogue(12, 2, 30);
    struct Case {
        const char* name;
        TextEncoding enc;
        bool bom;
        Bytes start;
    };
    const Case cases[] = {
        {"utf8", TextEncoding::Utf8, true, {'<', '?', 'x'}},
        {"utf16le with a mark", TextEncoding::Utf16LE, true, {0xFF, 0xFE, '<', 0}},
        {"utf16le, declaration only", TextEncoding::Utf16LE, false, {'<', 0, '?', 0}},
        {"utf16be with a mark", TextEncoding::Utf16BE, true, {0xFE, 0xFF, 0, '<'}},
    };
    for (const auto& k : cases) {
        const Bytes plain = metadataDocument(c, k.enc, k.bom, false);
        ASSERT_GE(plain.size(), k.start.size());
        EXPECT_TRUE(std::equal(k.start.begin(), k.start.end(), plain.begin())) << k.name;
        const Bytes z = metadataDocument(c, k.enc, k.bom, true);
        EXPECT_EQ(gunzip(z), plain) << k.name;
        EXPECT_LT(z.size(), plain.size() / 4) << k.name;

        const Rows r = parseDataSet(plain);
        EXPECT_EQ(r.root, "DataSet") << k.name;
        EXPECT_GT(r.schemaElements, 10) << k.name << ": the schema must be there to skip";
        const auto& md = r.tables.at("MeasurementDetail");
        ASSERT_EQ(md.size(), 12u) << k.name;
        EXPECT_EQ(r.tables.count("xs:element"), 0u) << k.name;
        // Rows carry the names a monitor shows, matching the catalogue.
        for (size_t i = 0; i < md.size(); ++i) {
            EXPECT_EQ(md[i].at("ID"), "SIM:" + std::to_string(i + 1)) << k.name;
            EXPECT_EQ(md[i].at("SignalID"), c.signals[i].signalId.text()) << k.name;
            EXPECT_EQ(md[i].at("PointTag"), c.signals[i].pointTag) << k.name;
            EXPECT_EQ(md[i].at("Enabled"), "true") << k.name;
            EXPECT_FALSE(md[i].at("Description").empty()) << k.name;
        }
        const auto& m3 = md[3];  // SUB01_PMU's first phasor magnitude
        EXPECT_EQ(m3.at("DeviceAcronym"), "SUB01_PMU");
        EXPECT_EQ(m3.at("PointTag"), "SUB01_PMU:VPHM1");
        EXPECT_EQ(m3.at("SignalReference"), "SUB01_PMU-PM1");
        EXPECT_EQ(m3.at("SignalAcronym"), "VPHM");
        EXPECT_EQ(m3.at("PhasorSourceIndex"), "1");
        EXPECT_EQ(md[5].at("SignalAcronym"), "IPHM");
        EXPECT_EQ(md[5].at("PhasorSourceIndex"), "2");
        EXPECT_EQ(md[0].at("SignalAcronym"), "FREQ");
        EXPECT_EQ(md[0].count("PhasorSourceIndex"), 0u) << "a NULL column is left out";
        EXPECT_EQ(md[8].at("SignalAcronym"), "STAT");
        EXPECT_EQ(md[8].at("DeviceAcronym"), "SUB02_PMU");

        const auto& dev = r.tables.at("DeviceDetail");
        ASSERT_EQ(dev.size(), 2u);
        EXPECT_EQ(dev[1].at("Acronym"), "SUB02_PMU");
        EXPECT_EQ(dev[1].at("Name"), "Substation 2 PMU");
        EXPECT_EQ(dev[1].at("UniqueID"), c.devices[1].uniqueId.text());
        EXPECT_EQ(dev[1].at("FramesPerSecond"), "30");
        const auto& ph = r.tables.at("PhasorDetail");
        ASSERT_EQ(ph.size(), 4u);  // voltage 1 and current 1 of each device
        EXPECT_EQ(ph[0].at("DeviceAcronym"), "SUB01_PMU");
        EXPECT_EQ(ph[0].at("Label"), "Bus 1 Voltage");
        EXPECT_EQ(ph[0].at("Type"), "V");
        EXPECT_EQ(ph[0].at("SourceIndex"), "1");
        EXPECT_EQ(ph[1].at("Label"), "Line 1 Current");
        EXPECT_EQ(ph[1].at("Type"), "I");
        EXPECT_EQ(ph[1].at("SourceIndex"), "2");
        EXPECT_EQ(r.tables.at("SchemaVersion").size(), 1u);
    }
}

TEST(SimMetadata, CacheSignalIdsAreTheMetadataSignalIds) {
    const SimCatalogue c = makeCatalogue(20, 3, 30);
    const Rows r = parseDataSet(metadataDocument(c, TextEncoding::Utf8, false, false));
    std::map<std::string, std::string> idOf;  // SignalID -> ID
    for (const auto& row : r.tables.at("MeasurementDetail")) idOf[row.at("SignalID")] = row.at("ID");
    const CacheImage img = readCacheImage(cacheImage(c, 0, simGuid(3, 1), TextEncoding::Utf8, false));
    ASSERT_EQ(img.entries.size(), 20u);
    for (const auto& e : img.entries) {
        Guid g;
        g.b = e.signalId;
        ASSERT_EQ(idOf.count(g.text()), 1u) << g.text();
        // The cache's key (source:point) is the row's ID.
        EXPECT_EQ(idOf[g.text()], std::string(e.source.begin(), e.source.end()) + ":" + std::to_string(e.point));
    }
}

TEST(SimMetadata, TextIsEscaped) {
    SimCatalogue c = makeCatalogue(1, 1, 30);
    c.devices[0].name = "A & B <north>";
    const Rows r = parseDataSet(metadataDocument(c, TextEncoding::Utf8, false, false));
    EXPECT_EQ(r.tables.at("DeviceDetail")[0].at("Name"), "A & B <north>");
}

}  // namespace
}  // namespace kestrova::sim
