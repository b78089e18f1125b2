// The session's pure parsers: text in each encoding, the modes word, the connection
// string grammar, the Subscribe payload and the message line of every command.
#include "sttp/session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session_bytes.hpp"

namespace kestrova {
namespace {

using test::Bytes;
using B = std::vector<uint8_t>;

const std::string FFFD = "\xEF\xBF\xBD";

struct TextCase {
    const char* what;
    B bytes;
    TextEncoding enc;
    std::string want;
};

TEST(DecodeText, EachEncodingAndEveryIllFormedPart) {
    const std::vector<TextCase> cases = {
        {"ascii", {'P', 'P', 'A'}, TextEncoding::Utf8, "PPA"},
        {"unknown reads as utf-8", {'P', 0xC3, 0xA9}, TextEncoding::Unknown, "P\xC3\xA9"},
        {"utf-16le ascii", {'P', 0, 'P', 0, 'A', 0}, TextEncoding::Utf16LE, "PPA"},
        {"utf-16be ascii", {0, 'P', 0, 'A'}, TextEncoding::Utf16BE, "PA"},
        {"utf-16le bmp", {0xE9, 0x00, 0xAC, 0x20}, TextEncoding::Utf16LE, "\xC3\xA9\xE2\x82\xAC"},
        {"utf-16be bmp", {0x00, 0xE9, 0x20, 0xAC}, TextEncoding::Utf16BE, "\xC3\xA9\xE2\x82\xAC"},
        {"utf-16le surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, TextEncoding::Utf16LE, "\xF0\x9F\x98\x80"},
        {"utf-16be surrogate pair", {0xD8, 0x3D, 0xDE, 0x00}, TextEncoding::Utf16BE, "\xF0\x9F\x98\x80"},
        {"high surrogate at the end", {'A', 0, 0x3D, 0xD8}, TextEncoding::Utf16LE, "A" + FFFD},
        {"high surrogate before a letter", {0x3D, 0xD8, 'A', 0}, TextEncoding::Utf16LE, FFFD + "A"},
        {"two high surrogates", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, TextEncoding::Utf16LE, FFFD + "\xF0\x9F\x98\x80"},
        {"low surrogate alone", {0x00, 0xDE, 'A', 0}, TextEncoding::Utf16LE, FFFD + "A"},
        {"odd length", {'A', 0, 'B'}, TextEncoding::Utf16LE, "A" + FFFD},
        {"utf-16le mark dropped", {0xFF, 0xFE, 'A', 0}, TextEncoding::Utf16LE, "A"},
        {"utf-16be mark dropped", {0xFE, 0xFF, 0, 'A'}, TextEncoding::Utf16BE, "A"},
        {"utf-8 mark dropped", {0xEF, 0xBB, 0xBF, 'A'}, TextEncoding::Utf8, "A"},
        {"mark inside kept", {'A', 0xEF, 0xBB, 0xBF}, TextEncoding::Utf8, "A\xEF\xBB\xBF"},
        {"utf-8 valid", {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, TextEncoding::Utf8,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"overlong two bytes", {0xC0, 0xAF, 'A'}, TextEncoding::Utf8, FFFD + FFFD + "A"},
        {"overlong three bytes", {0xE0, 0x80, 0xAF}, TextEncoding::Utf8, FFFD + FFFD + FFFD},
        {"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, TextEncoding::Utf8, FFFD + FFFD + FFFD + FFFD},
        {"surrogate in utf-8", {0xED, 0xA0, 0x80}, TextEncoding::Utf8, FFFD + FFFD + FFFD},
        {"past U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, TextEncoding::Utf8, FFFD + FFFD + FFFD + FFFD},
        {"cut short at the end", {'A', 0xE2, 0x82}, TextEncoding::Utf8, "A" + FFFD},
        {"cut short before a letter", {0xF0, 0x9F, 0x98, 'A'}, TextEncoding::Utf8, FFFD + "A"},
        {"stray continuation", {0x80, 'A', 0xBF}, TextEncoding::Utf8, FFFD + "A" + FFFD},
        {"no lead byte F5-FF", {0xF5, 0xFF}, TextEncoding::Utf8, FFFD + FFFD},
        {"empty", {}, TextEncoding::Utf16LE, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText(c.bytes, c.enc), c.want) << c.what;
}

TEST(DecodeText, KeepsAtMostMaxChars) {
    EXPECT_EQ(decodeText(B{'a', 'b', 'c', 'd'}, TextEncoding::Utf8, 3), "abc");
    EXPECT_EQ(decodeText(B{0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9}, TextEncoding::Utf8, 2), "\xC3\xA9\xC3\xA9");
    // A surrogate pair is one character.
    EXPECT_EQ(decodeText(B{0x3D, 0xD8, 0x00, 0xDE, 'A', 0, 'B', 0}, TextEncoding::Utf16LE, 2), "\xF0\x9F\x98\x80" "A");
    EXPECT_EQ(decodeText(B{'A', 0, 'B'}, TextEncoding::Utf16LE, 1), "A");
}

TEST(LooksLikeUtf16LE, EveryOtherByteZero) {
    const std::vector<std::pair<B, bool>> cases = {
        {{'P', 0, 'P', 0, 'A', 0}, true},
        {{0xFF, 0xFE, 'P', 0}, true},
        {{'P', 'P', 'A'}, false},
        {{'P', 'P'}, false},
        {{'P', 0, 'A'}, false},
        {{0, 'P', 0, 'A'}, false},
        {{}, false},
    };
    for (const auto& [b, want] : cases) EXPECT_EQ(looksLikeUtf16LE(b), want) << decodeText(b, TextEncoding::Utf8);
}

TEST(EncodingName, PublishedLabels) {
    EXPECT_EQ(encodingName(TextEncoding::Unknown), "unknown");
    EXPECT_EQ(encodingName(TextEncoding::Utf16LE), "utf-16le");
    EXPECT_EQ(encodingName(TextEncoding::Utf16BE), "utf-16be");
    EXPECT_EQ(encodingName(TextEncoding::Utf8), "utf-8");
}

struct ModesCase {
    uint32_t word;
    int version;
    bool gzip, tssc;
    TextEncoding enc;
    bool payload, cache, metadata;
    std::string compression, line;
};

TEST(OperationalModes, TypicalWordsAndTheirLines) {
    const std::vector<ModesCase> cases = {
        {0xE0000262, 2, true, true, TextEncoding::Utf8, true, true, true, "GZip, TSSC",
         "DefineOperationalModes: version 2, UTF-8, GZip, TSSC"},
        {0xC0000222, 2, true, false, TextEncoding::Utf8, false, true, true, "GZip",
         "DefineOperationalModes: version 2, UTF-8, GZip"},
        // Cache and metadata bits without the GZip bit: nothing is compressed.
        {0xC4000002, 2, false, false, TextEncoding::Utf16LE, false, false, false, "none",
         "DefineOperationalModes: version 2, UTF-16LE, no compression"},
        {0x80000123, 3, true, false, TextEncoding::Utf16BE, false, false, true, "GZip metadata",
         "DefineOperationalModes: version 3, UTF-16BE, GZip metadata"},
        {0x60000361, 1, true, true, TextEncoding::Unknown, true, true, false, "GZip signal index cache, TSSC",
         "DefineOperationalModes: version 1, unknown encoding, GZip signal index cache, TSSC"},
    };
    for (const auto& c : cases) {
        const OperationalModes m = decodeModes(c.word);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(m.word, c.word);
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.gzip, c.gzip);
        EXPECT_EQ(m.tssc, c.tssc);
        EXPECT_EQ(m.encoding, c.enc);
        EXPECT_EQ(m.compressPayload, c.payload);
        EXPECT_EQ(m.compressCache, c.cache);
        EXPECT_EQ(m.compressMetadata, c.metadata);
        EXPECT_EQ(compressionText(m), c.compression);
        // Extra bytes after the word are tolerated.
        Bytes p;
        p.be32(c.word).u8(0xAA);
        EXPECT_EQ(commandText(0x06, p.v, TextEncoding::Unknown), c.line);
    }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ConnectionString, Grammar) {
    const std::vector<std::pair<std::string, std::optional<Pairs>>> cases = {
        {"a=1;b=2", Pairs{{"a", "1"}, {"b", "2"}}},
        {"a=1; b = 2 ;", Pairs{{"a", "1"}, {"b", "2"}}},
        {" a = 1 ;\tb\t=\t2", Pairs{{"a", "1"}, {"b", "2"}}},
        {"x={a=1;b={c=2;d=3}};y=4", Pairs{{"x", "a=1;b={c=2;d=3}"}, {"y", "4"}}},
        {"x= { a=1 } ", Pairs{{"x", "a=1"}}},
        {"flag;a=1;;b", Pairs{{"a", "1"}}},
        {"{a=1};b=2", Pairs{{"b", "2"}}},
        {"a=;b={}", Pairs{{"a", ""}, {"b", ""}}},
        {"a=x=y", Pairs{{"a", "x=y"}}},
        {"=v;a=1", Pairs{{"a", "1"}}},
        {"a={1}{2}", Pairs{{"a", "{1}{2}"}}},
        {"a={1}x", Pairs{{"a", "{1}x"}}},
        {"Key=Value;KEY=other", Pairs{{"Key", "Value"}, {"KEY", "other"}}},
        {"", Pairs{}},
        {"a={1", std::nullopt},
        {"a=1}", std::nullopt},
        {"a=}{", std::nullopt},
        {"a={{b}", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto cs = parseConnectionString(text);
        ASSERT_EQ(cs.has_value(), want.has_value()) << text;
        if (cs) {
            EXPECT_EQ(cs->pairs, *want) << text;
        }
    }
}

TEST(ConnectionString, KeysCaseInsensitiveFirstWins) {
    const auto cs = parseConnectionString("FilterExpression=first; filterexpression=second; empty=");
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->get("filterExpression").value_or("?"), "first");
    EXPECT_EQ(cs->get("EMPTY").value_or("?"), "");
    EXPECT_FALSE(cs->get("missing"));
}

TEST(ConnectionString, BoundsOnDepthAndPairs) {
    // Hostile nesting is counted, not followed: refused without a deep stack.
    EXPECT_FALSE(parseConnectionString("a=" + std::string(100000, '{')));
    EXPECT_FALSE(parseConnectionString("a=" + std::string(100000, '{') + std::string(100000, '}')));
    EXPECT_TRUE(parseConnectionString("a=" + std::string(32, '{') + std::string(32, '}')));
    EXPECT_FALSE(parseConnectionString("a=" + std::string(33, '{') + std::string(33, '}')));
    EXPECT_TRUE(parseConnectionString("a=" + std::string(3, '{') + std::string(3, '}'), 1024, 3));
    EXPECT_FALSE(parseConnectionString("a=" + std::string(4, '{') + std::string(4, '}'), 1024, 3));

    std::string many;
    for (int i = 0; i < 1024; ++i) {
        many += 'k';
        many += std::to_string(i);
        many += "=v;";
    }
    EXPECT_EQ(parseConnectionString(many)->pairs.size(), 1024u);
    EXPECT_FALSE(parseConnectionString(many + "one=more"));
    // Tokens without '=' are no pairs and do not count.
    EXPECT_TRUE(parseConnectionString(many + std::string(5000, ';') + "skipped"));
}

TEST(ParseBool, Forms) {
    for (const char* t : {"true", "True", "TRUE", "1"}) EXPECT_EQ(parseBool(t), true) << t;
    for (const char* t : {"false", "False", "FALSE", "0"}) EXPECT_EQ(parseBool(t), false) << t;
    for (const char* t : {"", "yes", "2", "truee", " true"}) EXPECT_FALSE(parseBool(t)) << t;
}

std::vector<uint8_t> subscribePayload(uint8_t flags, std::string_view cs, TextEncoding enc) {
    const auto text = Bytes::encode(cs, enc);
    Bytes b;
    b.u8(flags).be32(static_cast<uint32_t>(text.size())).raw(text);
    return b.v;
}

const char* const FullConnection =
    "filterExpression={FILTER ActiveMeasurements WHERE SignalType='FREQ'}; includeTime=false; "
    "useMillisecondResolution=True; throttled=true; publishInterval=0.5; processingInterval=100; "
    "lagTime=3; leadTime=1.5; startTimeConstraint=2027-01-04 10:00:00; stopTimeConstraint=*; "
    "dataChannel={localport=9191}; assemblyInfo={source=Meter Reader; version=2.4.1; buildDate=x}; "
    "requestNaNValueFilter";

TEST(ParseSubscribe, EveryKeyInUtf8AndUtf16LE) {
    for (TextEncoding enc : {TextEncoding::Utf8, TextEncoding::Utf16LE, TextEncoding::Unknown}) {
        const TextEncoding wire = enc == TextEncoding::Unknown ? TextEncoding::Utf16LE : enc;
        SCOPED_TRACE(std::string(encodingName(enc)));
        const auto s = parseSubscribe(subscribePayload(0x0A, FullConnection, wire), enc);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->flags, 0x0A);
        EXPECT_TRUE(s->compressed);
        EXPECT_EQ(s->connectionString, FullConnection);
        EXPECT_EQ(s->filterExpression, "FILTER ActiveMeasurements WHERE SignalType='FREQ'");
        EXPECT_EQ(s->includeTime, false);
        EXPECT_EQ(s->useMillisecondResolution, true);
        EXPECT_EQ(s->throttled, true);
        EXPECT_EQ(s->publishInterval, 0.5);
        EXPECT_EQ(s->processingInterval, 100);
        EXPECT_EQ(s->lagTime, 3.0);
        EXPECT_EQ(s->leadTime, 1.5);
        EXPECT_EQ(s->startTimeConstraint, "2027-01-04 10:00:00");
        EXPECT_EQ(s->stopTimeConstraint, "*");
        EXPECT_TRUE(s->historical());
        EXPECT_EQ(s->udpPort, 9191);
        EXPECT_EQ(s->software, "Meter Reader 2.4.1");
    }
}

TEST(ParseSubscribe, AbsentAndOddValues) {
    struct Case {
        std::string cs;
        std::optional<uint16_t> port;
        std::string software;
        std::optional<int64_t> processing;
        std::optional<bool> includeTime;
    };
    const std::vector<Case> cases = {
        {"filterExpression=x", std::nullopt, "", std::nullopt, std::nullopt},
        {"dataChannel={port=7175}", 7175, "", std::nullopt, std::nullopt},
        {"DATACHANNEL={LocalPort=1}", 1, "", std::nullopt, std::nullopt},
        {"dataChannel={localport=70000}", std::nullopt, "", std::nullopt, std::nullopt},
        {"dataChannel={localport=0}", std::nullopt, "", std::nullopt, std::nullopt},
        {"dataChannel={localport=-5}", std::nullopt, "", std::nullopt, std::nullopt},
        {"assemblyInfo={version=1.0}", std::nullopt, "1.0", std::nullopt, std::nullopt},
        {"assemblyInfo={source=tool}", std::nullopt, "tool", std::nullopt, std::nullopt},
        {"processingInterval=-1;includeTime=maybe", std::nullopt, "", -1, std::nullopt},
        {"processingInterval=12ms", std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = parseSubscribe(subscribePayload(0x02, c.cs, TextEncoding::Utf8), TextEncoding::Utf8);
        ASSERT_TRUE(s) << c.cs;
        EXPECT_FALSE(s->compressed);
        EXPECT_FALSE(s->historical());
        EXPECT_EQ(s->udpPort, c.port) << c.cs;
        EXPECT_EQ(s->software, c.software) << c.cs;
        EXPECT_EQ(s->processingInterval, c.processing) << c.cs;
        EXPECT_EQ(s->includeTime, c.includeTime) << c.cs;
    }
    EXPECT_FALSE(parseSubscribe(subscribePayload(0x02, "a={b", TextEncoding::Utf8), TextEncoding::Utf8));
}

TEST(ParseSubscribe, ShorterThanItSaysRefused) {
    auto p = subscribePayload(0x02, "filterExpression=x", TextEncoding::Utf8);
    EXPECT_TRUE(parseSubscribe(p, TextEncoding::Utf8));
    p.push_back('!');  // bytes after the string are tolerated
    EXPECT_TRUE(parseSubscribe(p, TextEncoding::Utf8));
    p.resize(p.size() - 2);
    EXPECT_FALSE(parseSubscribe(p, TextEncoding::Utf8));
    EXPECT_FALSE(parseSubscribe(B{0x02, 0, 0, 0}, TextEncoding::Utf8));
    EXPECT_FALSE(parseSubscribe(B{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, TextEncoding::Utf8));
    EXPECT_TRUE(parseSubscribe(B{0x02, 0, 0, 0, 0}, TextEncoding::Utf8));
}

TEST(ParseSubscribe, KeepsAtMost64KiBOfTheString) {
    const std::string big = "filterExpression={" + std::string(70000, 'x') + "}";
    const auto s = parseSubscribe(subscribePayload(0x02, big, TextEncoding::Utf8), TextEncoding::Utf8);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connectionString.size(), 65536u);
    EXPECT_EQ(s->filterExpression.size(), 70000u);
}

TEST(IsCommandCode, Ranges) {
    for (int c = 0; c < 256; ++c) {
        const bool want = c <= 0x0D || (c >= 0xD0 && c <= 0xDF);
        EXPECT_EQ(isCommandCode(static_cast<uint8_t>(c)), want) << c;
    }
}

TEST(CommandText, EveryCommand) {
    const auto be32 = [](uint32_t x) { return Bytes().be32(x).v; };
    const auto refresh = [](std::string_view filter, TextEncoding enc) {
        const auto t = Bytes::encode(filter, enc);
        return Bytes().be32(static_cast<uint32_t>(t.size())).raw(t).v;
    };
    const std::string filter = "FILTER ActiveMeasurements WHERE SignalType='FREQ'";
    struct Case {
        uint8_t code;
        B payload;
        TextEncoding enc;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0x00, {}, TextEncoding::Utf8, "Connect"},
        {0x01, {}, TextEncoding::Utf8, "MetadataRefresh"},
        {0x01, refresh("FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'", TextEncoding::Utf16LE),
         TextEncoding::Utf16LE, "MetadataRefresh: FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'"},
        {0x01, refresh("FILTER x", TextEncoding::Utf16LE), TextEncoding::Unknown, "MetadataRefresh: FILTER x"},
        {0x01, {0, 0, 0, 9, 'a'}, TextEncoding::Utf8, "MetadataRefresh: filter truncated"},
        {0x02, subscribePayload(0x0A, "filterExpression={" + filter + "}", TextEncoding::Utf8), TextEncoding::Utf8,
         "Subscribe: TSSC over TCP, filter " + filter},
        {0x02, subscribePayload(0x02, "dataChannel={localport=9191};includeTime=false;filterExpression=" + filter,
                                TextEncoding::Utf16LE),
         TextEncoding::Utf16LE, "Subscribe: compact over UDP port 9191, no time, filter " + filter},
        {0x02, subscribePayload(0x02, FullConnection, TextEncoding::Utf8), TextEncoding::Utf8,
         "Subscribe: compact over UDP port 9191, historical from 2027-01-04 10:00:00 to *, no time, throttled every "
         "0.5 s, processing interval 100 ms, from Meter Reader 2.4.1, filter " + filter},
        {0x02, {0x02, 0, 0}, TextEncoding::Utf8, "Subscribe: truncated"},
        {0x02, {0x02, 0, 0, 0, 9, 'a'}, TextEncoding::Utf8, "Subscribe: truncated"},
        {0x02, subscribePayload(0x02, "a={", TextEncoding::Utf8), TextEncoding::Utf8,
         "Subscribe: connection string unreadable"},
        {0x03, {}, TextEncoding::Utf8, "Unsubscribe"},
        {0x04, {1, 2, 3, 4}, TextEncoding::Utf8, "RotateCipherKeys"},
        {0x05, be32(100), TextEncoding::Utf8, "UpdateProcessingInterval: 100 ms"},
        {0x05, be32(0xFFFFFFFF), TextEncoding::Utf8, "UpdateProcessingInterval: -1 ms"},
        {0x05, {0, 1}, TextEncoding::Utf8, "UpdateProcessingInterval: interval missing"},
        {0x06, {0xE0}, TextEncoding::Utf8, "DefineOperationalModes: modes word missing"},
        {0x07, {0xDE, 0xAD, 0xBE, 0xEF}, TextEncoding::Utf8, "ConfirmNotification deadbeef"},
        {0x08, be32(17), TextEncoding::Utf8, "ConfirmBufferBlock 17"},
        {0x08, {}, TextEncoding::Utf8, "ConfirmBufferBlock: sequence missing"},
        {0x09, {9}, TextEncoding::Utf8, "ConfirmUpdateBaseTimes"},
        {0x0A, {}, TextEncoding::Utf8, "ConfirmUpdateSignalIndexCache"},
        {0x0B, {1}, TextEncoding::Utf8, "ConfirmUpdateCipherKeys"},
        {0x0C, {}, TextEncoding::Utf8, "GetPrimaryMetadataSchema"},
        {0x0D, {}, TextEncoding::Utf8, "GetSignalSelectionSchema"},
        {0xD0, {}, TextEncoding::Utf8, "UserCommand00"},
        {0xDF, {1, 2, 3}, TextEncoding::Utf8, "UserCommand15 (3 bytes)"},
        {0x42, {}, TextEncoding::Utf8, "0x42"},
    };
    for (const auto& c : cases) EXPECT_EQ(commandText(c.code, c.payload, c.enc), c.want) << int(c.code);
}

TEST(CommandText, PeerTextStaysOneShortLine) {
    // Control characters (a new line, an escape sequence, DEL, a C1 control) become
    // spaces; a long filter ends with an ellipsis.
    const std::string hostile = "FILTER x\nWHERE\x1b[2J\x7f\xC2\x85y";
    const auto line = commandText(0x01, Bytes().be32(static_cast<uint32_t>(hostile.size())).text(hostile).v,
                                  TextEncoding::Utf8);
    EXPECT_EQ(line, "MetadataRefresh: FILTER x WHERE [2J  y");

    const std::string longFilter(5000, 'x');
    const auto sub = commandText(0x02, subscribePayload(0x02, "filterExpression=" + longFilter, TextEncoding::Utf8),
                                 TextEncoding::Utf8);
    EXPECT_EQ(sub, "Subscribe: compact over TCP, filter " + std::string(160, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(sub.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kestrova
