#include "session/session_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "conn/session.hpp"
#include "core/timefmt.hpp"
#include "sttp/constants.hpp"
#include "sttp/signal_cache.hpp"
#include "wire.hpp"

namespace kestrova::session {
namespace {

using namespace test;
using conn::MetadataSource;
using conn::NameWhy;

constexpr uint8_t kSucceeded = 0x80, kFailed = 0x81, kCache = 0x83, kConfigChanged = 0x8A;
constexpr uint8_t kMetadataRefresh = 0x01, kSubscribe = 0x02, kUnsubscribe = 0x03, kModes = 0x06,
                  kConfirmCache = 0x0A, kConfirmBufferBlock = 0x08;

const std::string kPub = "10.0.0.1:7165", kSub = "10.0.0.2:50000";

std::vector<std::string> drain(Channel<std::string>& ch) {
    std::vector<std::string> out;
    while (auto s = ch.tryReceive()) out.push_back(*s);
    return out;
}

// ---- A whole session on a mirror port, in each encoding ----

struct EncodingCase {
    const char* name;
    TextEncoding enc;
    uint32_t modesWord;
};

class MirrorSession : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(MirrorSession, NamesFollowTheConfirmedCacheAndOldIdsRetire) {
    const auto [name, enc, word] = GetParam();
    SessionReader r;
    const Link l = link(10, kPub, kSub);

    r.handle(command(l.cmd, kModes, modes(word)));
    const std::string filter = "FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'";
    r.handle(command(l.cmd, kMetadataRefresh, lengthText(filter, enc)));
    r.handle(response(l.pub, kSucceeded, kMetadataRefresh, twoSignalMetadata(enc)));
    r.handle(command(l.cmd, kSubscribe,
                     subscribe(0x02, "filterExpression={FILTER ActiveMeasurements WHERE SignalType='FREQ'}; includeTime=false",
                               enc)));
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(0, 1, enc)));
    r.handle(command(l.cmd, kConfirmCache));
    r.handle(response(l.pub, kSucceeded, kSubscribe, text("Client subscribed as compact with 2 signals.", enc)));

    auto s = r.sessionOf(*l.pub);
    ASSERT_TRUE(s);
    EXPECT_EQ(r.sessionOf(*l.cmd), s) << "either direction finds the one session";
    EXPECT_EQ(l.pub->figures->measure().session(), s) << "the publisher's figures hold it";
    auto f = s->facts();
    EXPECT_EQ(f.publisher, kPub);
    EXPECT_EQ(f.subscriber, kSub);
    EXPECT_TRUE(f.commandsSeen);
    EXPECT_EQ(f.commands, 4);
    EXPECT_TRUE(f.modesSeen);
    EXPECT_EQ(f.encoding, enc);
    EXPECT_EQ(f.version, 2);
    EXPECT_TRUE(f.metadataRequested);
    EXPECT_EQ(f.metadataFilter, filter);
    EXPECT_EQ(f.metadataSource, MetadataSource::Session);
    EXPECT_EQ(f.metadataMeasurements, 2u);
    ASSERT_TRUE(f.subscription);
    EXPECT_EQ(f.subscription->filterExpression, "FILTER ActiveMeasurements WHERE SignalType='FREQ'");
    EXPECT_EQ(f.subscription->includeTime, false);
    EXPECT_EQ(f.subscribeAccepted, true);
    EXPECT_EQ(f.subscribeAnswer, "Client subscribed as compact with 2 signals.");
    EXPECT_EQ(f.activeSlot, 0);
    EXPECT_TRUE(f.cacheConfirmed);

    auto n = s->names().name(1);
    EXPECT_EQ(n.why, NameWhy::Named);
    EXPECT_EQ(n.label, "DEV1:FREQ");
    EXPECT_EQ(n.kind, "FREQ");
    EXPECT_EQ(n.device, "Device One");
    EXPECT_EQ(n.key, "PPA:1");
    EXPECT_EQ(s->names().name(99).why, NameWhy::NotInCache);

    // Resubscribe: the new cache goes to slot 1 under new runtime IDs.
    r.handle(command(l.cmd, kSubscribe, subscribe(0x0A, "filterExpression=FILTER ActiveMeasurements", enc)));
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(1, 11, enc)));
    EXPECT_FALSE(s->names().name(1).retired) << "until confirmed, data still refers to slot 0";
    EXPECT_FALSE(s->facts().subscribeAccepted.has_value()) << "a new Subscribe waits for its own answer";
    r.handle(command(l.cmd, kConfirmCache));
    f = s->facts();
    EXPECT_EQ(f.subscriptions, 2);
    EXPECT_EQ(f.activeSlot, 1);
    EXPECT_EQ(f.cacheUpdates, 2);
    EXPECT_TRUE(f.subscription->compressed);
    const auto names = s->names();
    EXPECT_EQ(names.name(11).label, "DEV1:FREQ");
    EXPECT_FALSE(names.name(11).retired);
    EXPECT_EQ(names.name(12).label, "DEV1:VPHM");
    EXPECT_TRUE(names.name(1).retired);
    EXPECT_EQ(names.name(1).label, "DEV1:FREQ") << "a retired ID still names its signal";

    r.handle(command(l.cmd, kUnsubscribe));
    EXPECT_TRUE(s->facts().unsubscribed);
    EXPECT_EQ(r.counts().commands.load(), 7);
    EXPECT_EQ(r.counts().unreadable.load(), 0);
    EXPECT_EQ(r.counts().sessions.load(), 1);
    EXPECT_GT(r.counts().bytesHeld.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, MirrorSession,
                         ::testing::Values(EncodingCase{"utf8", TextEncoding::Utf8, 0x00000202},
                                           EncodingCase{"utf16le", TextEncoding::Utf16LE, 0x00000002}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The subscriber's own host: responses only ----

struct HostCase {
    const char* name;
    TextEncoding enc;
    int cacheSlot;  // -1: a version-1 cache, no slot byte
    int version;
};

class SubscriberHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SubscriberHost, EncodingAndVersionAreToldFromTheBytes) {
    const auto [name, enc, slot, version] = GetParam();
    SessionReader r;
    const Link l = link(20, kPub, kSub);
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(slot, 1, enc)));
    r.handle(response(l.pub, kSucceeded, kMetadataRefresh, twoSignalMetadata(enc)));
    auto s = r.sessionOf(*l.pub);
    ASSERT_TRUE(s);
    const auto f = s->facts();
    EXPECT_FALSE(f.commandsSeen);
    EXPECT_FALSE(f.modesSeen);
    EXPECT_EQ(f.encoding, enc);
    EXPECT_EQ(f.version, version);
    EXPECT_EQ(f.publisher, kPub);
    EXPECT_TRUE(f.metadataRequested) << "metadata came, so it was asked for";
    const auto n = s->names().name(2);
    EXPECT_EQ(n.why, NameWhy::Named);
    EXPECT_EQ(n.label, "DEV1:VPHM");
    EXPECT_EQ(n.key, "PPA:2");
}

INSTANTIATE_TEST_SUITE_P(Forms, SubscriberHost,
                         ::testing::Values(HostCase{"utf16le_v2", TextEncoding::Utf16LE, 0, 2},
                                           HostCase{"utf8_v2_slot1", TextEncoding::Utf8, 1, 2},
                                           HostCase{"utf8_v1", TextEncoding::Utf8, -1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionReader, FailedSubscribeKeepsItsAnswerOnOneLine) {
    SessionReader r;
    const Link l = link(30, kPub, kSub);
    r.handle(command(l.cmd, kModes, modes(0x00000202)));
    r.handle(command(l.cmd, kSubscribe, subscribe(0x02, "filterExpression=FILTER Nothing", TextEncoding::Utf8)));
    const std::string answer = "Client subscribe failed:\r\n\tno signals matched" + std::string(2000, '!');
    r.handle(response(l.pub, kFailed, kSubscribe, text(answer, TextEncoding::Utf8)));
    const auto f = r.sessionOf(*l.pub)->facts();
    EXPECT_EQ(f.subscribeAccepted, false);
    EXPECT_EQ(f.subscribeAnswer.rfind("Client subscribe failed: no signals matched!!", 0), 0u) << f.subscribeAnswer;
    EXPECT_EQ(f.subscribeAnswer.find('\n'), std::string::npos);
    EXPECT_LE(f.subscribeAnswer.size(), 600u) << "capped";
}

TEST(SessionReader, EachCommandGivesOneLineInTheInterpretersFormat) {
    Channel<std::string> msgs(64);
    SessionReader r({}, &msgs);
    const Link l = link(40, kPub, kSub);
    const std::string stamp = localDateTimeZone(kWhen);
    r.handle(command(l.cmd, kModes, modes(0x00000002)));  // UTF-16LE from here on
    r.handle(command(l.cmd, kMetadataRefresh, lengthText("FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'",
                                                         TextEncoding::Utf16LE)));
    r.handle(command(l.cmd, kSubscribe,
                     subscribe(0x02, "filterExpression=FILTER ActiveMeasurements;dataChannel={localport=9500}",
                               TextEncoding::Utf16LE)));
    r.handle(command(l.cmd, kConfirmCache));
    r.handle(command(l.cmd, kConfirmBufferBlock, modes(7), /*when=*/0));
    // Responses give no line here: the interpreter makes theirs.
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf16LE)));
    const auto lines = drain(msgs);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], stamp + "\tDefineOperationalModes: version 2, UTF-16LE, no compression");
    EXPECT_EQ(lines[1], stamp + "\tMetadataRefresh: FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'");
    EXPECT_EQ(lines[2], stamp + "\tSubscribe: compact over UDP port 9500, filter FILTER ActiveMeasurements");
    EXPECT_EQ(lines[3], stamp + "\tConfirmUpdateSignalIndexCache");
    // No arrival time: stamped with the clock now.
    EXPECT_EQ(lines[4].substr(lines[4].find('\t')), "\tConfirmBufferBlock 7");
    EXPECT_NE(lines[4].substr(0, lines[4].find('\t')), "");
    EXPECT_EQ(r.sessionOf(*l.pub)->facts().transport(), "udp");
}

// ---- UDP data channels ----

TEST(SessionReader, UdpChannelFindsTheSessionOfItsHostsAndPort) {
    // Two sessions between the same two hosts (two subscriber sockets) asked for UDP
    // ports 9500 and 9600; a third, between the same hosts, never showed its
    // Subscribe; a fourth asked for TCP only. Each asked port is told once.
    std::vector<uint16_t> told;
    SessionOptions opts;
    opts.udpPortWanted = [&](uint16_t p) { told.push_back(p); };
    SessionReader r(opts);
    const Link a = link(60, kPub, kSub), b = link(62, kPub, "10.0.0.2:50001"), late = link(64, kPub, "10.0.0.2:50002");
    const Link tcpOnly = link(66, "10.0.0.1:7166", "10.0.0.2:50003");
    const auto sub = [](const char* extra) {
        return subscribe(0x02, std::string("filterExpression=FILTER ActiveMeasurements") + extra, TextEncoding::Utf8);
    };
    r.handle(command(a.cmd, kSubscribe, sub(";dataChannel={localport=9500}")));
    r.handle(command(a.cmd, kSubscribe, sub(";dataChannel={localport=9500}")));
    r.handle(command(b.cmd, kSubscribe, sub(";dataChannel={localport=9600}")));
    r.handle(command(late.cmd, kModes, modes(0x002)));
    r.handle(command(tcpOnly.cmd, kSubscribe, sub("")));
    EXPECT_EQ(told, (std::vector<uint16_t>{9500, 9600}));

    const UdpSessionFound fa = r.udpSession("10.0.0.1", "10.0.0.2", 9500, "");
    EXPECT_EQ(fa.session, r.sessionOf(*a.pub));
    EXPECT_EQ(fa.publisher, kPub);
    EXPECT_EQ(fa.subscriber, kSub);
    EXPECT_EQ(r.udpSession("10.0.0.1", "10.0.0.2", 9600, "").session, r.sessionOf(*b.pub));
    // No subscription asked for this port: the one whose Subscribe was never seen.
    EXPECT_EQ(r.udpSession("10.0.0.1", "10.0.0.2", 9700, "").session, r.sessionOf(*late.pub));
    EXPECT_EQ(r.udpSession("10.0.0.5", "10.0.0.2", 9500, "").session, nullptr) << "its subscription asked for none";
    EXPECT_EQ(r.udpSession("10.0.0.1", "10.0.0.2", 9500, "100").session, nullptr) << "another VLAN";
    EXPECT_EQ(r.udpSession("10.0.0.1", "10.0.0.3", 9500, "").session, nullptr);
}

TEST(SessionReader, UdpPortsToldAreBounded) {
    std::vector<uint16_t> told;
    SessionOptions opts;
    opts.udpPortWanted = [&](uint16_t p) { told.push_back(p); };
    opts.maxUdpPorts = 2;
    SessionReader r(opts);
    for (uint16_t i = 0; i < 4; ++i) {
        const Link l = link(100 + 2 * i, kPub, "10.0.0.2:" + std::to_string(50000 + i));
        r.handle(command(l.cmd, kSubscribe,
                         subscribe(0x02, "dataChannel={localport=" + std::to_string(9000 + i) + "}", TextEncoding::Utf8)));
    }
    EXPECT_EQ(told, (std::vector<uint16_t>{9000, 9001}));
}

// ---- Keeping sessions apart, and letting them go ----

TEST(SessionReader, ConnectionsAndVlansAreKeptApart) {
    SessionReader r;
    const Link a = link(50, kPub, kSub), b = link(52, kPub, "10.0.0.2:50001");
    const Link v100 = link(54, kPub, kSub, "100"), v200 = link(56, kPub, kSub, "200");
    const std::pair<Link, uint32_t> all[] = {{a, 0x202}, {b, 0x002}, {v100, 0x102}, {v200, 0x203}};
    for (const auto& [l, word] : all) r.handle(command(l.cmd, kModes, modes(word)));
    EXPECT_EQ(r.counts().sessions.load(), 4);
    for (const auto& [l, word] : all) {
        auto s = r.sessionOf(*l.pub);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->facts().modes.word, word);
        EXPECT_EQ(s->facts().vlan, l.pub->vlan);
    }
    EXPECT_NE(r.sessionOf(*v100.pub), r.sessionOf(*a.pub)) << "untagged and tagged are two links";
    EXPECT_NE(r.sessionOf(*v100.pub), r.sessionOf(*v200.pub));
}

TEST(SessionReader, SessionGoesWhenEveryDirectionItSawHasEnded) {
    SessionReader r;
    const Link l = link(60, kPub, kSub);
    r.handle(command(l.cmd, kModes, modes(0x202)));
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)));
    auto s = r.sessionOf(*l.pub);
    ASSERT_TRUE(s);
    EXPECT_GT(r.counts().bytesHeld.load(), 0);
    r.handle(endOf(l.pub));
    EXPECT_EQ(r.sessionOf(*l.pub), s) << "the command direction is still open";
    r.handle(endOf(l.cmd));
    EXPECT_EQ(r.sessionOf(*l.pub), nullptr);
    EXPECT_EQ(r.counts().sessions.load(), 0);
    EXPECT_EQ(r.counts().bytesHeld.load(), 0);
    // The figures keep the ended one for the readers.
    ASSERT_EQ(l.pub->figures->measure().session(), s);
    EXPECT_EQ(s->names().name(1).key, "PPA:1");

    // Only the publisher's direction seen: its end is enough.
    const Link h = link(62, kPub, "10.0.0.3:40000");
    r.handle(response(h.pub, kConfigChanged, 0x02));
    ASSERT_TRUE(r.sessionOf(*h.pub));
    r.handle(endOf(h.pub));
    EXPECT_EQ(r.sessionOf(*h.pub), nullptr);
    // Directions that reuse the ends of an open one come and go without growing the
    // session or ending it early.
    const Link k = link(66, kPub, "10.0.0.5:4000");
    r.handle(response(k.pub, kConfigChanged, 0x02));
    for (uint64_t i = 0; i < 50; ++i) {
        const ConnRef again = direction(1000 + i, k.cmd->publisher, k.cmd->subscriber);
        r.handle(command(again, kConfirmCache));
        r.handle(endOf(again));
    }
    ASSERT_TRUE(r.sessionOf(*k.pub));
    r.handle(endOf(k.pub));
    EXPECT_EQ(r.sessionOf(*k.pub), nullptr);
    // An end marker of a connection never seen is nothing.
    r.handle(endOf(link(64, kPub, "10.0.0.4:1").pub));
    EXPECT_EQ(r.counts().sessions.load(), 0);
}

TEST(SessionReader, SessionsBeyondTheCapAreRefusedAndCountedOnce) {
    Channel<std::string> msgs(64);
    SessionReader r(SessionOptions{.maxSessions = 2}, &msgs);
    const Link a = link(70, kPub, "10.0.0.2:1"), b = link(72, kPub, "10.0.0.2:2"), c = link(74, kPub, "10.0.0.2:3");
    for (const Link* l : {&a, &b, &c}) r.handle(command(l->cmd, kModes, modes(0x202)));
    r.handle(response(c.pub, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)));
    EXPECT_EQ(r.counts().sessions.load(), 2);
    EXPECT_EQ(r.counts().refused.load(), 1);
    EXPECT_EQ(r.sessionOf(*c.pub), nullptr);
    EXPECT_EQ(c.pub->figures->measure().session(), nullptr);
    EXPECT_EQ(drain(msgs).size(), 3u) << "a refused session's commands still get their lines";
    // Room again once one has gone.
    r.handle(endOf(a.cmd));
    r.handle(command(c.cmd, kModes, modes(0x202)));
    EXPECT_TRUE(r.sessionOf(*c.pub));
    EXPECT_EQ(r.counts().refused.load(), 1);
}

// ---- The budget of names ----

TEST(SessionReader, MetadataOrCachePassingTheBudgetIsNotKept) {
    const Bytes cachePayload = twoSignalCache(0, 1, TextEncoding::Utf8);
    const std::size_t cacheBytes = parseSignalIndexCache(cachePayload, 2, TextEncoding::Utf8).cache->bytes();
    // Room for one cache and a half: the second slot does not fit, the metadata neither.
    SessionReader r(SessionOptions{.budgetBytes = cacheBytes + cacheBytes / 2});
    const Link l = link(80, kPub, kSub);
    r.handle(response(l.pub, kSucceeded, kMetadataRefresh, twoSignalMetadata(TextEncoding::Utf8)));
    auto s = r.sessionOf(*l.pub);
    ASSERT_TRUE(s);
    auto f = s->facts();
    EXPECT_EQ(f.metadataNote.rfind("names not kept: ", 0), 0u) << f.metadataNote;
    EXPECT_EQ(f.metadataSource, MetadataSource::None);
    EXPECT_TRUE(f.metadataRequested);
    EXPECT_EQ(r.counts().overBudget.load(), 1);
    EXPECT_EQ(r.counts().bytesHeld.load(), 0);

    r.handle(response(l.pub, kCache, kSubscribe, cachePayload));
    EXPECT_EQ(r.counts().bytesHeld.load(), static_cast<int64_t>(cacheBytes));
    // The same slot again replaces (and releases) the old one.
    r.handle(response(l.pub, kCache, kSubscribe, cachePayload));
    EXPECT_EQ(r.counts().bytesHeld.load(), static_cast<int64_t>(cacheBytes));
    r.handle(response(l.pub, kCache, kSubscribe, twoSignalCache(1, 11, TextEncoding::Utf8)));
    f = s->facts();
    EXPECT_EQ(f.cacheNote.rfind("names not kept: ", 0), 0u) << f.cacheNote;
    EXPECT_FALSE(f.cachePresent[1]);
    EXPECT_EQ(r.counts().overBudget.load(), 2);
    EXPECT_EQ(s->names().name(1).why, NameWhy::NoMetadata) << "the kept cache still gives keys";
    r.handle(endOf(l.pub));
    EXPECT_EQ(r.counts().bytesHeld.load(), 0);
}

TEST(SessionReader, FallbackMetadataNamesEverySessionAndIsChargedOnce) {
    auto m = meta::parseMetadata(twoSignalMetadata(TextEncoding::Utf8), TextEncoding::Utf8).metadata;
    ASSERT_TRUE(m);
    SessionReader r(SessionOptions{.fallbackMetadata = m});
    const Link a = link(90, kPub, "10.0.0.2:1"), b = link(92, kPub, "10.0.0.2:2");
    for (const Link* l : {&a, &b}) r.handle(response(l->pub, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)));
    const int64_t caches = 2 * static_cast<int64_t>(
                                   parseSignalIndexCache(twoSignalCache(0, 1, TextEncoding::Utf8), 2, TextEncoding::Utf8)
                                       .cache->bytes());
    EXPECT_EQ(r.counts().bytesHeld.load(), static_cast<int64_t>(m->bytes()) + caches);
    for (const Link* l : {&a, &b}) {
        auto s = r.sessionOf(*l->pub);
        EXPECT_EQ(s->facts().metadataSource, MetadataSource::File);
        EXPECT_EQ(s->names().name(1).label, "DEV1:FREQ");
    }
}

// ---- Hostile bodies ----

TEST(SessionReader, HostileBodiesAreCountedAndNothingBreaks) {
    struct Case {
        const char* what;
        Bytes body;
        bool isCommand;
        std::string note;  // expected start of the session's cache or metadata note
    };
    Bytes lyingFilter{kMetadataRefresh};
    put32(lyingFilter, 1000);
    append(lyingFilter, text("FILTER", TextEncoding::Utf8));
    Bytes lyingSubscribe{kSubscribe, 0x02};
    put32(lyingSubscribe, 0xFFFFFFFF);
    Bytes unbalanced{kSubscribe};
    append(unbalanced, subscribe(0x02, "filterExpression={oops", TextEncoding::Utf8));
    Bytes lyingCache{kCache, kSubscribe};
    put32(lyingCache, 1 << 20);
    append(lyingCache, twoSignalCache(0, 1, TextEncoding::Utf8));
    Bytes cutCache = response(nullptr, kCache, kSubscribe, twoSignalCache(0, 1, TextEncoding::Utf8)).buf;
    cutCache.resize(cutCache.size() - 10);
    cutCache[5] = static_cast<uint8_t>(cutCache[5] - 10);  // the outer length agrees, the image does not
    Bytes lyingImage = twoSignalCache(0, 1, TextEncoding::Utf8);
    lyingImage[21] = 0x7F;  // the entry count
    const Case cases[] = {
        {"empty command", {}, true, ""},
        {"modes word cut", {kModes, 0x00, 0x02}, true, ""},
        {"filter length lies", lyingFilter, true, ""},
        {"subscribe length lies", lyingSubscribe, true, ""},
        {"connection string braces", unbalanced, true, ""},
        {"cache length lies", lyingCache, false, "signal index cache"},
        {"cache image cut", cutCache, false, "signal index cache"},
        {"cache entry count lies", response(nullptr, kCache, kSubscribe, lyingImage).buf, false, "signal index cache"},
        {"metadata not XML", response(nullptr, kSucceeded, kMetadataRefresh, text("<DataSet><Measure", TextEncoding::Utf8)).buf,
         false, "metadata"},
        {"metadata length lies", {kSucceeded, kMetadataRefresh, 0x7F, 0, 0, 0, '<'}, false, "metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionReader r;
        const Link l = link(100, kPub, kSub);
        r.handle(raw(c.isCommand ? l.cmd : l.pub, c.body, c.isCommand));
        EXPECT_EQ(r.counts().unreadable.load(), 1);
        if (c.note.empty()) continue;
        auto s = r.sessionOf(*l.pub);
        ASSERT_TRUE(s);
        const auto f = s->facts();
        const std::string& note = c.note == "metadata" ? f.metadataNote : f.cacheNote;
        EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
        EXPECT_FALSE(s->names().anyCache());
        EXPECT_FALSE(s->names().anyMetadata());
    }
    // A response shorter than its header: one unreadable cache, counted once.
    SessionReader r;
    const Link l = link(110, kPub, kSub);
    r.handle(raw(l.pub, {kCache, kSubscribe, 0}, false));
    EXPECT_EQ(r.counts().unreadable.load(), 1);
}

TEST(SessionReader, RandomBodiesNeverBreakIt) {
    std::mt19937 rng(32);
    Channel<std::string> msgs(1 << 14);
    SessionReader r(SessionOptions{.budgetBytes = 1 << 16, .maxSessions = 8}, &msgs);
    std::vector<Link> links;
    for (int i = 0; i < 12; ++i) links.push_back(link(200 + 2 * i, kPub, "10.0.0.9:" + std::to_string(1000 + i)));
    const uint8_t commandCodes[] = {kMetadataRefresh, kSubscribe, kUnsubscribe, 0x05, kModes, 0x07, kConfirmBufferBlock, kConfirmCache, 0x0C, 0xD3};
    const uint8_t responseCodes[] = {kSucceeded, kFailed, kCache, kConfigChanged};
    const Bytes good = twoSignalCache(0, 1, TextEncoding::Utf8);
    for (int i = 0; i < 5000; ++i) {
        const Link& l = links[rng() % links.size()];
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
            r.handle(endOf(rng() % 2 ? l.pub : l.cmd));
            continue;
        }
        Bytes b;
        const bool isCommand = kind < 5;
        if (isCommand) b.push_back(commandCodes[rng() % std::size(commandCodes)]);
        else {
            b = {responseCodes[rng() % std::size(responseCodes)], static_cast<uint8_t>(rng() % 3)};
            put32(b, rng() % 2 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(good.size()));
        }
        if (rng() % 2) append(b, good);
        const std::size_t extra = rng() % 40;
        for (std::size_t k = 0; k < extra; ++k) b.push_back(static_cast<uint8_t>(rng()));
        if (rng() % 4 == 0) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        if (rng() % 8 == 0) b.resize(rng() % (b.size() + 1));
        r.handle(raw(isCommand ? l.cmd : l.pub, std::move(b), isCommand));
        drain(msgs);
    }
    EXPECT_LE(r.counts().sessions.load(), 8);
    EXPECT_LE(r.counts().bytesHeld.load(), 1 << 16);
    EXPECT_GT(r.counts().unreadable.load(), 0);
}

TEST(SessionReader, ReadsExactlyTheResponsesItKeeps) {
    for (int code = 0; code < 256; ++code) {
        const bool want = code == kSucceeded || code == kFailed || code == kCache || code == 0x85 || code == kConfigChanged;
        EXPECT_EQ(readsResponse(static_cast<uint8_t>(code)), want) << code;
    }
}

}  // namespace
}  // namespace kestrova::session
