// The metadata reader: a document in every form a publisher sends it in gives the same
// rows, and every way a document can be wrong (cut, malformed, a document type, too
// large, too many rows) gives no metadata and a note instead of a crash or a half set.
#include "metadata/metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kestrova::meta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes gzipOf(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, in.size()) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// UTF-8 text as UTF-16 (the test texts hold only characters of the basic plane).
Bytes utf16Of(std::string_view s, bool bigEndian, bool bom) {
    std::u16string u;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char16_t v;
        if (c < 0x80) v = c, i += 1;
        else if (c < 0xE0) v = static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)), i += 2;
        else v = static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)), i += 3;
        u += v;
    }
    Bytes out;
    if (bom) u.insert(u.begin(), char16_t{0xFEFF});
    for (char16_t v : u) {
        const auto hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v & 0xFF);
        if (bigEndian) out.push_back(hi), out.push_back(lo);
        else out.push_back(lo), out.push_back(hi);
    }
    return out;
}

// A small data set as a publisher writes it: an inline schema (whose element
// declarations carry the table names, so reading into it would add rows), rows of the
// four tables kept, rows of a table that is not, NULL columns left out, one row with
// its columns as attributes, text split by a character reference, a name outside
// ASCII.
std::string goodDocument(std::string_view declaredEncoding) {
    std::string d = "<?xml version=\"1.0\" encoding=\"" + std::string(declaredEncoding) + "\" standalone=\"yes\"?>\n";
    d += R"(<DataSet xmlns="">
  <xs:schema id="DataSet" xmlns="" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:msdata="urn:schemas-microsoft-com:xml-msdata">
    <xs:element name="DataSet" msdata:IsDataSet="true">
      <xs:complexType><xs:choice minOccurs="0" maxOccurs="unbounded">
        <xs:element name="MeasurementDetail"><xs:complexType><xs:sequence>
          <xs:element name="SignalID" type="xs:string" minOccurs="0" />
        </xs:sequence></xs:complexType></xs:element>
      </xs:choice></xs:complexType>
    </xs:element>
  </xs:schema>
  <DeviceDetail>
    <NodeID>e7a5235d-fb6d-4595-9b4a-0a1f0f5f0b33</NodeID>
    <Acronym>SHELBY</Acronym>
    <Name>Shelby Substation PMU</Name>
    <UniqueID>6c4b1a06-6e0e-4d44-96b4-2c2b9d0f3d1e</UniqueID>
    <VendorAcronym>SEL</VendorAcronym>
    <FramesPerSecond>30</FramesPerSecond>
    <Longitude>-89.9</Longitude>
    <Enabled>true</Enabled>
  </DeviceDetail>
  <DeviceDetail>
    <Acronym>CORDOVA</Acronym>
    <ParentAcronym>SHELBY</ParentAcronym>
    <FramesPerSecond>59.94</FramesPerSecond>
    <Enabled>false</Enabled>
  </DeviceDetail>
  <MeasurementDetail>
    <DeviceAcronym>SHELBY</DeviceAcronym>
    <ID>PPA:1</ID>
    <SignalID>4A5C0B1E-37D2-4B2E-9F6A-0D3A1C7E5B11</SignalID>
    <PointTag>GPA_SHELBY:FREQ</PointTag>
    <SignalReference>SHELBY-FQ</SignalReference>
    <SignalAcronym>FREQ</SignalAcronym>
    <Description>Shelby &amp; Cordova frequency, 60 Hz &#x3A9; &#233;</Description>
    <Internal>true</Internal>
    <Enabled>true</Enabled>
  </MeasurementDetail>
  <MeasurementDetail>
    <DeviceAcronym>SHELBY</DeviceAcronym>
    <ID>PPA:2</ID>
    <SignalID> {0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9} </SignalID>
    <PointTag>GPA_SHELBY-PA1:VH</PointTag>
    <SignalAcronym>VPHA</SignalAcronym>
    <PhasorSourceIndex>1</PhasorSourceIndex>
    <Enabled>0</Enabled>
  </MeasurementDetail>
  <MeasurementDetail ID="PPA:3" SignalID="11111111-2222-3333-4444-555555555555" SignalAcronym="STAT" DeviceAcronym="CORDOVA" xmlns:x="urn:x" x:rowOrder="2" />
  <PhasorDetail>
    <ID>7</ID>
    <DeviceAcronym>SHELBY</DeviceAcronym>
    <Label>Bus 1 Voltage</Label>
    <Type>V</Type>
    <Phase>+</Phase>
    <SourceIndex>1</SourceIndex>
  </PhasorDetail>
  <OutputStreamDetail>
    <Acronym>NOT_A_DEVICE</Acronym>
    <MeasurementDetail><ID>NOT:1</ID></MeasurementDetail>
  </OutputStreamDetail>
  <SchemaVersion>
    <VersionNumber>14</VersionNumber>
  </SchemaVersion>
</DataSet>
)";
    return d;
}

// Everything the good document says, checked in one place so every form is held to all
// of it.
void expectGoodRows(const MetadataResult& r) {
    ASSERT_TRUE(r.metadata) << r.note;
    EXPECT_EQ(r.note, "");
    const Metadata& m = *r.metadata;
    ASSERT_EQ(m.measurements.size(), 3u);
    ASSERT_EQ(m.devices.size(), 2u);
    ASSERT_EQ(m.phasors.size(), 1u);
    EXPECT_EQ(m.schemaVersion, "14");

    const Measurement* freq = m.bySignal(*Guid::parse("4a5c0b1e-37d2-4b2e-9f6a-0d3a1c7e5b11"));
    ASSERT_NE(freq, nullptr);
    EXPECT_EQ(freq->id, "PPA:1");
    EXPECT_EQ(freq->pointTag, "GPA_SHELBY:FREQ");
    EXPECT_EQ(freq->signalReference, "SHELBY-FQ");
    EXPECT_EQ(freq->signalAcronym, "FREQ");
    EXPECT_EQ(freq->deviceAcronym, "SHELBY");
    EXPECT_EQ(freq->description, "Shelby & Cordova frequency, 60 Hz \u03A9 \u00E9");
    EXPECT_EQ(freq->phasorSourceIndex, 0);
    EXPECT_TRUE(freq->enabled);

    const Measurement* angle = m.byIdKey("PPA:2");
    ASSERT_NE(angle, nullptr);
    EXPECT_EQ(angle, m.bySignal(*Guid::parse("0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9")));
    EXPECT_EQ(angle->signalReference, "");  // NULL: left out
    EXPECT_EQ(angle->description, "");
    EXPECT_EQ(angle->phasorSourceIndex, 1);
    EXPECT_FALSE(angle->enabled);

    const Measurement* stat = m.byIdKey("PPA:3");  // columns as attributes
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat, m.bySignal(*Guid::parse("11111111-2222-3333-4444-555555555555")));
    EXPECT_EQ(stat->signalAcronym, "STAT");
    EXPECT_EQ(stat->deviceAcronym, "CORDOVA");
    EXPECT_EQ(m.byIdKey("NOT:1"), nullptr);

    const Device* shelby = m.device(angle->deviceAcronym);
    ASSERT_NE(shelby, nullptr);
    EXPECT_EQ(shelby->name, "Shelby Substation PMU");
    EXPECT_EQ(shelby->uniqueId, "6c4b1a06-6e0e-4d44-96b4-2c2b9d0f3d1e");
    EXPECT_EQ(shelby->vendorAcronym, "SEL");
    EXPECT_EQ(shelby->framesPerSecond, 30);
    EXPECT_TRUE(shelby->enabled);
    const Device* cordova = m.device("CORDOVA");
    ASSERT_NE(cordova, nullptr);
    EXPECT_EQ(cordova->parentAcronym, "SHELBY");
    EXPECT_EQ(cordova->framesPerSecond, 59.94);
    EXPECT_FALSE(cordova->enabled);
    EXPECT_EQ(m.device("NOT_A_DEVICE"), nullptr);

    const Phasor* ph = m.phasor("SHELBY", angle->phasorSourceIndex);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->label, "Bus 1 Voltage");
    EXPECT_EQ(ph->type, "V");
    EXPECT_EQ(ph->phase, "+");
    EXPECT_EQ(m.phasor("CORDOVA", 1), nullptr);
    EXPECT_GT(m.bytes(), sizeof(Metadata));
}

struct Form {
    const char* name;
    Bytes bytes;
    TextEncoding session;  // what the modes said
    TextEncoding read;     // what the document is
};

std::vector<Form> forms() {
    using E = TextEncoding;
    const Bytes u8 = bytesOf(goodDocument("utf-8"));
    Bytes u8bom = bytesOf("\xEF\xBB\xBF");
    u8bom.insert(u8bom.end(), u8.begin(), u8.end());
    return {
        {"utf8", u8, E::Utf8, E::Utf8},
        {"utf8 told from the bytes", u8, E::Unknown, E::Utf8},
        {"utf8 with a mark", u8bom, E::Unknown, E::Utf8},
        {"utf8 though the modes said utf-16", u8, E::Utf16LE, E::Utf8},
        {"utf8 labelled utf-16", bytesOf(goodDocument("utf-16")), E::Unknown, E::Utf8},
        {"utf8 labelled utf-16, session utf-8", bytesOf(goodDocument("utf-16")), E::Utf8, E::Utf8},
        {"iso-8859-1 by its declaration", {}, E::Unknown, E::Utf8},
        {"utf16le with a mark", utf16Of(goodDocument("utf-16"), false, true), E::Utf16LE, E::Utf16LE},
        {"utf16le with a mark, modes unknown", utf16Of(goodDocument("utf-16"), false, true), E::Unknown, E::Utf16LE},
        {"utf16le with a mark, modes said utf-8", utf16Of(goodDocument("utf-8"), false, true), E::Utf8, E::Utf16LE},
        {"utf16le declaration only", utf16Of(goodDocument("utf-16"), false, false), E::Unknown, E::Utf16LE},
        {"utf16le declaration only, modes said utf-8", utf16Of(goodDocument("utf-16"), false, false), E::Utf8,
         E::Utf16LE},
        {"utf16be with a mark", utf16Of(goodDocument("utf-16"), true, true), E::Utf16BE, E::Utf16BE},
        {"utf16be with a mark, modes said utf-16le", utf16Of(goodDocument("utf-16"), true, true), E::Utf16LE,
         E::Utf16BE},
        {"utf16be without a mark", utf16Of(goodDocument("utf-16"), true, false), E::Unknown, E::Utf16BE},
    };
}

Bytes latin1Document() {
    // The same document in ISO-8859-1: the Omega is written as a reference, the e-acute
    // as its one byte.
    std::string d = goodDocument("ISO-8859-1");
    const std::string eAcute = "&#233;";
    d.replace(d.find(eAcute), eAcute.size(), "\xE9");
    return bytesOf(d);
}

TEST(MetadataParse, EveryFormGivesTheSameRows) {
    for (Form f : forms()) {
        if (f.bytes.empty()) f.bytes = latin1Document();
        for (bool gz : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (gz ? " gzip" : " plain"));
            const Bytes payload = gz ? gzipOf(f.bytes) : f.bytes;
            const MetadataResult r = parseMetadata(payload, f.session);
            expectGoodRows(r);
            if (!r.metadata) continue;
            EXPECT_EQ(r.metadata->encoding, f.read);
            EXPECT_EQ(r.metadata->compressed, gz);
        }
    }
}

TEST(MetadataParse, EmptyPayloadIsAnEmptySetWithoutANote) {
    const MetadataResult r = parseMetadata({}, TextEncoding::Utf8);
    ASSERT_TRUE(r.metadata);
    EXPECT_EQ(r.note, "");
    EXPECT_TRUE(r.metadata->measurements.empty());
    EXPECT_EQ(r.metadata->bySignal(Guid{}), nullptr);
}

// A document cut anywhere, plain or compressed, names nothing.
TEST(MetadataParse, CutDocumentsAreRefused) {
    const Bytes u8 = bytesOf(goodDocument("utf-8"));
    const Bytes u16 = utf16Of(goodDocument("utf-16"), false, true);
    for (const Bytes* doc : {&u8, &u16}) {
        const Bytes gz = gzipOf(*doc);
        for (double at : {0.001, 0.02, 0.3, 0.5, 0.77, 0.999}) {
            const auto cut = std::max<std::size_t>(3, static_cast<std::size_t>(at * static_cast<double>(doc->size())));
            SCOPED_TRACE("plain cut at " + std::to_string(cut));
            const MetadataResult r = parseMetadata(std::span(*doc).first(cut), TextEncoding::Unknown);
            EXPECT_FALSE(r.metadata);
            EXPECT_EQ(r.note, "metadata truncated");
        }
        for (std::size_t cut : {std::size_t{12}, gz.size() / 3, gz.size() / 2, gz.size() - 9, gz.size() - 1}) {
            SCOPED_TRACE("gzip cut at " + std::to_string(cut));
            const MetadataResult r = parseMetadata(std::span(gz).first(cut), TextEncoding::Unknown);
            EXPECT_FALSE(r.metadata);
            EXPECT_EQ(r.note, "metadata truncated");
        }
    }
    // The XML whole but its GZip frame cut: still not read.
    std::string whole = goodDocument("utf-8");
    const Bytes gz = gzipOf(bytesOf(whole));
    EXPECT_EQ(parseMetadata(std::span(gz).first(gz.size() - 4), TextEncoding::Utf8).note, "metadata truncated");
    Bytes corrupt = gz;
    corrupt[gz.size() / 2] ^= 0xFF;
    corrupt[gz.size() / 2 + 1] ^= 0x55;
    const MetadataResult c = parseMetadata(corrupt, TextEncoding::Utf8);
    EXPECT_FALSE(c.metadata);
    EXPECT_TRUE(c.note.starts_with("metadata ")) << c.note;
}

TEST(MetadataParse, InvalidXmlIsRefusedWithItsLine) {
    struct Case {
        const char* doc;
        const char* note;
    };
    const Case cases[] = {
        {"<DataSet>\n<MeasurementDetail>\n<ID>PPA:1</Id>\n</MeasurementDetail>\n</DataSet>",
         "metadata XML invalid at line 3: mismatched tag"},
        {"<DataSet>\n<ID>a < b</ID></DataSet>", "metadata XML invalid at line 2: not well-formed (invalid token)"},
        {"<DataSet></DataSet>\n<Second/>", "metadata XML invalid at line 2: junk after document element"},
        {"<DataSet><ID>&nosuch;</ID></DataSet>", "metadata XML invalid at line 1: undefined entity"},
        {"PPA:1 PPA:2", "metadata XML invalid at line 1: syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        // Padded past the bytes held before the parser starts, and not.
        for (std::size_t pad : {0, 600}) {
            std::string d = c.doc;
            if (pad) d.insert(d.find('>') + 1, "<!--" + std::string(pad, 'x') + "-->");
            const MetadataResult r = parseMetadata(bytesOf(d), TextEncoding::Utf8);
            EXPECT_FALSE(r.metadata);
            EXPECT_EQ(r.note, c.note);
        }
    }
}

TEST(MetadataParse, DocumentTypesAreNotRead) {
    const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol9 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
]>
<DataSet><MeasurementDetail><Description>&lol9;</Description></MeasurementDetail></DataSet>)";
    const std::string external = R"(<?xml version="1.0"?><!DOCTYPE DataSet SYSTEM "file:///etc/passwd"><DataSet/>)";
    for (const std::string& d : {laughs, external}) {
        for (bool gz : {false, true}) {
            const Bytes b = gz ? gzipOf(bytesOf(d)) : bytesOf(d);
            const MetadataResult r = parseMetadata(b, TextEncoding::Unknown);
            EXPECT_FALSE(r.metadata);
            EXPECT_EQ(r.note, "metadata has a document type declaration, which is not read");
        }
    }
}

TEST(MetadataParse, SizeRowAndDepthBounds) {
    // A GZip bomb: a few kilobytes that would inflate to 8 MiB of comment.
    std::string big = "<DataSet><!--" + std::string(8 << 20, ' ') + "--></DataSet>";
    const Bytes bomb = gzipOf(bytesOf(big));
    ASSERT_LT(bomb.size(), 64u * 1024);
    MetadataLimits small;
    small.maxInflatedBytes = 1 << 20;
    MetadataResult r = parseMetadata(bomb, TextEncoding::Utf8, small);
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.note, "metadata larger than 1048576 bytes");
    r = parseMetadata(bytesOf(big), TextEncoding::Utf8, small);
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.note, "metadata larger than 1048576 bytes");
    EXPECT_TRUE(parseMetadata(bomb, TextEncoding::Utf8).metadata);  // under the default cap

    // Rows of the three tables count together; other tables' rows do not.
    std::string rows = "<DataSet><SchemaVersion><VersionNumber>1</VersionNumber></SchemaVersion>";
    rows += "<DeviceDetail><Acronym>A</Acronym></DeviceDetail><PhasorDetail/><OutputStream/><OutputStream/>";
    rows += "<MeasurementDetail><ID>X:1</ID></MeasurementDetail>";
    MetadataLimits three;
    three.maxRows = 3;
    r = parseMetadata(bytesOf(rows + "</DataSet>"), TextEncoding::Utf8, three);
    ASSERT_TRUE(r.metadata) << r.note;
    EXPECT_EQ(r.metadata->measurements.size(), 1u);
    r = parseMetadata(bytesOf(rows + "<MeasurementDetail/></DataSet>"), TextEncoding::Utf8, three);
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.note, "metadata has more than 3 rows");

    std::string deep = "<DataSet>";
    for (int i = 0; i < 70; ++i) deep += "<a>";
    for (int i = 0; i < 70; ++i) deep += "</a>";
    r = parseMetadata(bytesOf(deep + "</DataSet>"), TextEncoding::Utf8);
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.note, "metadata nested deeper than 64 elements");
}

// A field longer than the cap is cut on a character boundary, as text and as an
// attribute, and the row is still read.
TEST(MetadataParse, OverlongFieldsAreCutOnACharacterBoundary) {
    const std::string omegas = "\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9";  // 8 characters, 16 bytes
    const std::string doc = "<DataSet><MeasurementDetail><ID>P:1</ID><Description>" + omegas +
                            "</Description></MeasurementDetail><MeasurementDetail ID=\"P:2\" Description=\"" + omegas +
                            "\"/></DataSet>";
    struct Case {
        std::size_t cap;
        std::size_t kept;
    };
    for (Case c : {Case{10, 10}, Case{9, 8}, Case{1, 0}, Case{16, 16}, Case{100, 16}}) {
        SCOPED_TRACE(c.cap);
        MetadataLimits lim;
        lim.maxFieldBytes = c.cap;
        for (TextEncoding e : {TextEncoding::Utf8, TextEncoding::Utf16LE}) {
            const Bytes b = e == TextEncoding::Utf8 ? bytesOf(doc) : utf16Of(doc, false, false);
            const MetadataResult r = parseMetadata(b, e, lim);
            ASSERT_TRUE(r.metadata) << r.note;
            ASSERT_EQ(r.metadata->measurements.size(), 2u);
            for (const Measurement& m : r.metadata->measurements) EXPECT_EQ(m.description, omegas.substr(0, c.kept));
        }
    }
}

TEST(MetadataParse, GuidsInEitherCaseAndBraces) {
    const std::string doc = R"(<DataSet>
<MeasurementDetail><ID>A:1</ID><SignalID>ABCDEF01-2345-6789-ABCD-EF0123456789</SignalID></MeasurementDetail>
<MeasurementDetail><ID>A:2</ID><SignalID>{abcdef01-2345-6789-abcd-ef0123456780}</SignalID></MeasurementDetail>
<MeasurementDetail><ID>A:3</ID><SignalID>not a guid</SignalID></MeasurementDetail>
</DataSet>)";
    const MetadataResult r = parseMetadata(bytesOf(doc), TextEncoding::Utf8);
    ASSERT_TRUE(r.metadata) << r.note;
    const Metadata& m = *r.metadata;
    EXPECT_EQ(m.bySignal(*Guid::parse("abcdef01-2345-6789-abcd-ef0123456789")), m.byIdKey("A:1"));
    EXPECT_EQ(m.bySignal(*Guid::parse("ABCDEF01-2345-6789-ABCD-EF0123456780")), m.byIdKey("A:2"));
    ASSERT_NE(m.byIdKey("A:3"), nullptr);
    EXPECT_TRUE(m.byIdKey("A:3")->signalId.isNull());
    EXPECT_EQ(m.bySignalId.size(), 2u);
}

// Whatever a schema element is called, an element of the schema namespace is no row.
TEST(MetadataParse, SchemaNamespaceElementsAreNoRows) {
    const std::string doc = R"(<NewDataSet xmlns:xsd="http://www.w3.org/2001/XMLSchema">
<xsd:MeasurementDetail><ID>S:1</ID></xsd:MeasurementDetail>
<MeasurementDetail xmlns="http://www.w3.org/2001/XMLSchema"><ID>S:2</ID></MeasurementDetail>
<q:DeviceDetail xmlns:q="http://www.w3.org/2001/XMLSchema"><Acronym>S</Acronym></q:DeviceDetail>
<schema><MeasurementDetail><ID>S:3</ID></MeasurementDetail></schema>
<MeasurementDetail><ID>R:1</ID></MeasurementDetail>
</NewDataSet>)";
    const MetadataResult r = parseMetadata(bytesOf(doc), TextEncoding::Utf8);
    ASSERT_TRUE(r.metadata) << r.note;
    ASSERT_EQ(r.metadata->measurements.size(), 1u);
    EXPECT_EQ(r.metadata->measurements[0].id, "R:1");
    EXPECT_TRUE(r.metadata->devices.empty());
}

class MetadataFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-metadata-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const Bytes& b) {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return p;
    }
    std::string dir;
};

TEST_F(MetadataFile, LoadsAndNamesTheFileInItsErrors) {
    MetadataResult r;
    const std::string gz = write("meta.xml.gz", gzipOf(utf16Of(goodDocument("utf-16"), false, true)));
    EXPECT_FALSE(loadMetadataFile(gz, r));
    expectGoodRows(r);
    EXPECT_TRUE(r.metadata->compressed);
    EXPECT_EQ(r.metadata->encoding, TextEncoding::Utf16LE);

    EXPECT_EQ(loadMetadataFile(dir + "/missing.xml", r).text,
              "cannot read metadata file " + dir + "/missing.xml: No such file or directory");
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(loadMetadataFile(dir, r).text, "cannot read metadata file " + dir + ": is a directory");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadMetadataFile(fifo, r).text, "cannot read metadata file " + fifo + ": not a regular file");

    MetadataLimits lim;
    lim.maxInflatedBytes = 100;
    const std::string plain = write("meta.xml", bytesOf(goodDocument("utf-8")));
    EXPECT_EQ(loadMetadataFile(plain, r, lim).text, "cannot read metadata file " + plain + ": larger than 100 bytes");
    const std::string cut = write("cut.xml", bytesOf(goodDocument("utf-8").substr(0, 700)));
    EXPECT_EQ(loadMetadataFile(cut, r).text, "metadata file " + cut + ": metadata truncated");
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.note, "metadata truncated");
}

}  // namespace
}  // namespace kestrova::meta
